// The program's icon: one set of shapes, painted for the windows and written
// out as SVG and PNG files for the desktop at build time.
#pragma once

#include <QIcon>
#include <QImage>
#include <string>

namespace kestrova::shell {

/// The icon as a square image of `size` pixels, transparent around the shapes.
QImage render_application_icon(int size);

/// The same shapes as an SVG document.
std::string application_icon_svg();

/// The icon with images at the usual sizes, for window frames.
QIcon application_icon();

} // namespace kestrova::shell
