// Icons: an icon handle names the images of one icon group, shared for the program's life.
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/linux/mfc/internal.h"

namespace {
struct IconObject {
    std::vector<QImage> images;  // 32 bits per pixel, one per size
};
std::mutex g_iconMutex;
}  // namespace

// The handle is the address of a cached object that is never freed, so equal ids give equal
// handles. An unknown id gives null and is not cached.
HICON qplat::mfc::LoadResourceIcon(int id) {
    // Shared icons live as long as the program.
    static auto& loaded = *new std::map<int, IconObject*>();
    // Held through the whole build, so two threads can't both create the same icon.
    std::lock_guard lock(g_iconMutex);
    if (auto it = loaded.find(id); it != loaded.end()) {
        return reinterpret_cast<HICON>(it->second);
    }
    const IconGroup* group = FindIconGroup(id);
    if (group == nullptr) {
        return nullptr;
    }
    auto* icon = new IconObject;
    for (const IconImage& image : group->images) {
        if (image.bitsPerPixel != 32) {
            continue;
        }
        QImage img(image.size, image.size, QImage::Format_ARGB32);
        // Rows of 32-bit pixels need no padding in a QImage, so the whole image can be copied in
        // one block.
        std::memcpy(img.bits(), image.pixels(), sizeof(std::uint32_t) * image.size * image.size);
        icon->images.push_back(img);
    }
    loaded[id] = icon;
    return reinterpret_cast<HICON>(icon);
}

// Gives the icon as a square of `size` pixels, or a null pixmap when there is no icon or it has no
// images.
QPixmap qplat::mfc::IconPixmap(HICON icon, int size) {
    if (icon == nullptr) {
        return {};
    }
    const auto& images = reinterpret_cast<IconObject*>(icon)->images;
    const QImage* best = nullptr;
    for (const QImage& img : images) {
        if (img.width() == size) {
            best = &img;
        }
    }
    // Without an exact match, moves to a larger image as long as the best one is too small. With
    // 16, 32 and 48 and a size of 24, it goes from 16 to 32 and stays there, so the result is
    // scaled down; enlarging happens only when every image is too small.
    for (const QImage& img : images) {
        if (best == nullptr || (best->width() < size && img.width() > best->width())) {
            best = &img;
        }
    }
    if (best == nullptr) {
        return {};
    }
    QImage img = best->width() == size
                     ? *best
                     : best->scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return QPixmap::fromImage(img);
}

// Adds every image, so that Qt can pick the size it needs; a null handle gives an empty icon.
QIcon qplat::mfc::IconToQt(HICON icon) {
    QIcon out;
    if (icon == nullptr) {
        return out;
    }
    for (const QImage& img : reinterpret_cast<IconObject*>(icon)->images) {
        out.addPixmap(QPixmap::fromImage(img));
    }
    return out;
}
