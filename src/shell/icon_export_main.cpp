// kestrova-icons DIR NAME: writes the program's icon into the hicolor theme
// under DIR (scalable SVG and the usual PNG sizes), from the same shapes the
// windows paint.
#include "shell/app_icon.h"

#include <QDir>
#include <QFile>
#include <QString>
#include <cstdio>

namespace {

// Succeeds only when the file opened and every byte of text was written; a short write counts as
// failure.
bool write_text(const QString& path, const std::string& text) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(text.data(), static_cast<qint64>(text.size())) ==
               static_cast<qint64>(text.size());
}

} // namespace

int main(int argc, char** argv) {
    // Exit code 2 for wrong usage, 1 for a folder or file that could not be written, 0 when every
    // icon was written.
    if (argc != 3) {
        std::fputs("usage: kestrova-icons DIR NAME\n", stderr);
        return 2;
    }
    // fromLocal8Bit decodes the arguments in the locale's encoding, so DIR and NAME may hold
    // non-ASCII characters.
    const QString root = QString::fromLocal8Bit(argv[1]) + QStringLiteral("/hicolor/");
    const QString name = QString::fromLocal8Bit(argv[2]);
    const QString scalable = root + QStringLiteral("scalable/apps/");
    if (!QDir().mkpath(scalable) ||
        !write_text(scalable + name + QStringLiteral(".svg"), kestrova::shell::application_icon_svg())) {
        std::fprintf(stderr, "kestrova-icons: cannot write %s\n", qPrintable(scalable));
        return 1;
    }
    // Stops at the first size that fails, leaving the files already written in place.
    for (int size : {16, 24, 32, 48, 64, 128, 256, 512}) {
        // Both %1 take the same argument, so 48 gives "48x48/apps/".
        const QString folder = root + QStringLiteral("%1x%1/apps/").arg(size);
        if (!QDir().mkpath(folder) ||
            !kestrova::shell::render_application_icon(size).save(folder + name + QStringLiteral(".png"))) {
            std::fprintf(stderr, "kestrova-icons: cannot write %s\n", qPrintable(folder));
            return 1;
        }
    }
    return 0;
}
