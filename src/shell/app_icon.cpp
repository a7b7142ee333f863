/*
 * Draws the program's icon, a rounded tile and three round-capped strokes, from one set of
 * constants on a 64-unit grid. render_application_icon paints these shapes with QPainter, scaled
 * to the requested pixel size. application_icon_svg writes the same shapes as SVG text, using
 * helpers that format colours, numbers and attributes. application_icon gathers renderings at
 * seven sizes into one QIcon.
 */
#include "shell/app_icon.h"

#include <QPainter>
#include <array>
#include <cstdio>

namespace kestrova::shell {

namespace {

// Everything is laid out on a 64 × 64 grid.
constexpr double grid = 64;

struct Line {
    double x1, y1, x2, y2;
};

// The tile starts at 2 and spans 60, so it ends at 62 and leaves a 2-unit margin on every side of
// the grid.
constexpr struct {
    double x = 2, y = 2, size = 60, radius = 12;
    QRgb colour = qRgb(32, 96, 160);
} tile;

// A "K" in green strokes with round caps.
constexpr struct {
    double width = 6;
    QRgb colour = qRgb(0, 255, 0);
    std::array<Line, 3> lines{{{20, 14, 20, 50}, {20, 33, 44, 14}, {26, 29, 46, 50}}};
} letter;

// Formats a colour as "#rrggbb": qRgb(32, 96, 160) gives "#2060a0", 7 characters plus the
// terminator.
std::string hex(QRgb colour) {
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", qRed(colour), qGreen(colour), qBlue(colour));
    return text;
}

// %g drops a trailing ".0", so the whole-number coordinates come out as "64" or "2".
std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

std::string attribute(const char* name, const std::string& value) {
    return std::string(" ") + name + "=\"" + value + "\"";
}

} // namespace

QImage render_application_icon(int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage's pixels are not initialised, so the fill keeps the area outside the rounded
    // tile transparent.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // Maps grid units to pixels: at size 16 the scale is 0.25, so the corner radius of 12 becomes
    // 3 pixels.
    painter.scale(size / grid, size / grid);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(tile.colour));
    painter.drawRoundedRect(QRectF(tile.x, tile.y, tile.size, tile.size), tile.radius, tile.radius);
    painter.setPen(QPen(QColor(letter.colour), letter.width, Qt::SolidLine, Qt::RoundCap));
    for (const Line& line : letter.lines)
        painter.drawLine(QPointF(line.x1, line.y1), QPointF(line.x2, line.y2));
    painter.end();
    return image;
}

std::string application_icon_svg() {
    // width, height and viewBox all equal the grid, so SVG user units match the coordinates the
    // painter uses.
    std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<svg xmlns=\"http://www.w3.org/2000/svg\"" +
                      attribute("width", number(grid)) + attribute("height", number(grid)) +
                      attribute("viewBox", "0 0 " + number(grid) + " " + number(grid)) + ">\n";
    svg += "  <rect" + attribute("x", number(tile.x)) + attribute("y", number(tile.y)) +
           attribute("width", number(tile.size)) + attribute("height", number(tile.size)) +
           attribute("rx", number(tile.radius)) + attribute("ry", number(tile.radius)) +
           attribute("fill", hex(tile.colour)) + "/>\n";
    svg += "  <g" + attribute("stroke", hex(letter.colour)) +
           attribute("stroke-width", number(letter.width)) + attribute("stroke-linecap", "round") +
           attribute("fill", "none") + ">\n";
    for (const Line& line : letter.lines)
        svg += "    <line" + attribute("x1", number(line.x1)) + attribute("y1", number(line.y1)) +
               attribute("x2", number(line.x2)) + attribute("y2", number(line.y2)) + "/>\n";
    svg += "  </g>\n</svg>\n";
    return svg;
}

QIcon application_icon() {
    QIcon icon;
    // Each size is painted separately, so small sizes are drawn sharp rather than scaled down from
    // a large image.
    for (int size : {16, 24, 32, 48, 64, 128, 256})
        icon.addPixmap(QPixmap::fromImage(render_application_icon(size)));
    return icon;
}

} // namespace kestrova::shell
