// Writes the program icon in the layout of an icon theme, from the same artwork as the Windows
// icon:   iconexport <output folder> <size>...
//   -> <size>x<size>/apps/qintara-upgrade.png for each size, scalable/apps/qintara-upgrade.svg
#include <QDir>
#include <QFile>
#include <QImage>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "res/UpgradeRes.h"

namespace {

bool WritePng(const QString& folder, int size) {
    const std::vector<std::uint32_t> pixels = DrawUpgradeIcon(size, 32);
    // 0xAARRGGBB words, not premultiplied: exactly QImage's ARGB32.
    QImage image(size, size, QImage::Format_ARGB32);
    // Copies row by row through scanLine, so the image's own row stride applies and not an assumed
    // one.
    for (int y = 0; y < size; ++y) {
        std::memcpy(image.scanLine(y), pixels.data() + static_cast<std::size_t>(y) * size,
                    static_cast<std::size_t>(size) * sizeof(std::uint32_t));
    }
    // arg replaces both %1 marks: size 48 gives "/48x48/apps".
    const QString dir = folder + QString("/%1x%1/apps").arg(size);
    // mkpath creates missing parent folders and accepts an existing one; it must run first, as
    // save creates no folders.
    return QDir().mkpath(dir) && image.save(dir + "/qintara-upgrade.png", "PNG");
}

bool WriteSvg(const QString& folder) {
    const std::string svg = UpgradeIconSvg();
    const QString dir = folder + "/scalable/apps";
    QFile file(dir + "/qintara-upgrade.svg");
    // The && order makes the folder before opening the file. The final flush brings out write
    // errors that buffering would hide until the file closes.
    return QDir().mkpath(dir) && file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(svg.data(), static_cast<qint64>(svg.size())) ==
               static_cast<qint64>(svg.size()) &&
           file.flush();
}

}  // namespace

// Stops at the first failure with status 1; icons already written stay in place.
int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: iconexport OUTPUT-FOLDER SIZE...\n");
        return 1;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    for (int i = 2; i < argc; ++i) {
        char* end = nullptr;
        const long size = std::strtol(argv[i], &end, 10);
        // Refuses an empty argument and trailing text such as "48px". A number too large for long
        // comes back as its limit and fails the range test.
        if (end == argv[i] || *end != '\0' || size < 1 || size > 1024) {
            std::fprintf(stderr, "iconexport: not a size: %s\n", argv[i]);
            return 1;
        }
        if (!WritePng(folder, static_cast<int>(size))) {
            std::fprintf(stderr, "iconexport: could not write the %ld px icon in %s\n", size,
                         argv[1]);
            return 1;
        }
    }
    if (!WriteSvg(folder)) {
        std::fprintf(stderr, "iconexport: could not write the SVG icon in %s\n", argv[1]);
        return 1;
    }
    return 0;
}
