// The program icon, drawn by code: a blue rounded square with a white upward arrow over a chip.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string>

#include "res/UpgradeRes.h"

namespace {

struct Rgba {
    double r, g, b, a;
};

struct Box {
    double left, top, right, bottom;
};

// The artwork in the unit square (0 ... 1 both ways, y down). The raster below and the SVG both
// read it, so the two cannot drift apart.
constexpr double kCornerRadius = 0.2;
constexpr double kOuterMargin = 0.04;  // the rim's outer edge
constexpr double kInnerMargin = 0.08;  // the gradient's edge, inside the rim
constexpr Rgba kRimColour{0.08, 0.24, 0.55, 1};
// The background runs from kBottomColour at y = 1 to kBottomColour + kColourRise at y = 0.
constexpr Rgba kBottomColour{0.16, 0.42, 0.82, 1};
constexpr Rgba kColourRise{0.18, 0.22, 0.1, 0};
// Arrow head: a triangle from its tip (0.5, kHeadTop) to the base line at kHeadBase, kHeadHalf
// either side of the middle; the shaft runs below it.
constexpr double kHeadTop = 0.14, kHeadHeight = 0.32, kHeadBase = 0.46, kHeadHalf = 0.3;
constexpr Box kShaft{0.38, 0.45, 0.62, 0.66};
constexpr Rgba kArrowColour{1, 1, 1, 1};
constexpr Box kChipBody{0.24, 0.72, 0.76, 0.86};
constexpr double kPinLefts[] = {0.3, 0.42, 0.54, 0.66};
constexpr double kPinWidth = 0.05, kPinBottom = 0.93;
constexpr Rgba kChipColour{0.98, 0.78, 0.2, 1};

double Clamp01(double v) {
    return std::clamp(v, 0.0, 1.0);
}

// Coverage of the shapes at a point of the unit square.
bool InRoundedSquare(double x, double y, double m) {
    const double r = kCornerRadius;
    const double cx = std::clamp(x, m + r, 1 - m - r), cy = std::clamp(y, m + r, 1 - m - r);
    return x >= m && x <= 1 - m && y >= m && y <= 1 - m &&
           (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
}

bool InArrow(double x, double y) {
    if (y >= kHeadTop && y <= kHeadBase) {
        const double half = (y - kHeadTop) / kHeadHeight * kHeadHalf;
        if (std::abs(x - 0.5) <= half) {
            return true;
        }
    }
    // The shaft's top edge is open, so that it meets the head without a seam.
    return y > kShaft.top && y <= kShaft.bottom && x >= kShaft.left && x <= kShaft.right;
}

bool InChip(double x, double y) {
    if (x >= kChipBody.left && x <= kChipBody.right && y >= kChipBody.top &&
        y <= kChipBody.bottom) {
        return true;
    }
    // Pins below the chip body.
    if (y > kChipBody.bottom && y <= kPinBottom) {
        for (double px : kPinLefts) {
            if (x >= px && x <= px + kPinWidth) {
                return true;
            }
        }
    }
    return false;
}

Rgba Sample(double x, double y) {
    if (!InRoundedSquare(x, y, kOuterMargin)) {
        return {0, 0, 0, 0};
    }
    // Background: a vertical gradient from light to deep blue, with a thin darker rim.
    Rgba c{kBottomColour.r + kColourRise.r * (1 - y), kBottomColour.g + kColourRise.g * (1 - y),
           kBottomColour.b + kColourRise.b * (1 - y), 1};
    if (!InRoundedSquare(x, y, kInnerMargin)) {
        c = kRimColour;
    }
    if (InArrow(x, y)) {
        c = kArrowColour;
    } else if (InChip(x, y)) {
        c = kChipColour;
    }
    return c;
}

std::uint32_t Byte(double v) {
    return static_cast<std::uint32_t>(std::lround(Clamp01(v) * 255));
}

std::uint32_t Pack(const Rgba& c) {
    return (Byte(c.a) << 24) | (Byte(c.r) << 16) | (Byte(c.g) << 8) | Byte(c.b);
}

std::uint32_t Nearest(std::uint32_t argb, const std::vector<std::uint32_t>& palette) {
    const int r = (argb >> 16) & 0xFF, g = (argb >> 8) & 0xFF, b = argb & 0xFF;
    std::uint32_t best = palette.front();
    long bestDistance = -1;
    for (std::uint32_t p : palette) {
        const int pr = (p >> 16) & 0xFF, pg = (p >> 8) & 0xFF, pb = p & 0xFF;
        const long d =
            2L * (r - pr) * (r - pr) + 4L * (g - pg) * (g - pg) + 3L * (b - pb) * (b - pb);
        if (bestDistance < 0 || d < bestDistance) {
            bestDistance = d;
            best = p;
        }
    }
    return best;
}

}  // namespace

std::vector<std::uint32_t> IconPalette(int bitsPerPixel) {
    std::vector<std::uint32_t> palette;
    if (bitsPerPixel == 4) {
        palette = {0x000000, 0x800000, 0x008000, 0x808000, 0x000080, 0x800080, 0x008080, 0xC0C0C0,
                   0x808080, 0xFF0000, 0x00FF00, 0xFFFF00, 0x0000FF, 0xFF00FF, 0x00FFFF, 0xFFFFFF};
    } else if (bitsPerPixel == 8) {
        for (int r = 0; r < 6; ++r) {
            for (int g = 0; g < 6; ++g) {
                for (int b = 0; b < 6; ++b) {
                    palette.push_back(
                        static_cast<std::uint32_t>((r * 51) << 16 | (g * 51) << 8 | b * 51));
                }
            }
        }
        for (int i = 0; palette.size() < 256; ++i) {
            const std::uint32_t v = static_cast<std::uint32_t>(8 + i * 6);
            palette.push_back(v << 16 | v << 8 | v);
        }
    }
    return palette;
}

std::vector<std::uint32_t> DrawUpgradeIcon(int size, int bitsPerPixel) {
    constexpr int kSub = 4;  // 4 x 4 samples per pixel
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(size) * size);
    const std::vector<std::uint32_t> palette = IconPalette(bitsPerPixel);
    for (int py = 0; py < size; ++py) {
        for (int px = 0; px < size; ++px) {
            Rgba sum{0, 0, 0, 0};
            for (int sy = 0; sy < kSub; ++sy) {
                for (int sx = 0; sx < kSub; ++sx) {
                    const Rgba s =
                        Sample((px + (sx + 0.5) / kSub) / size, (py + (sy + 0.5) / kSub) / size);
                    sum.r += s.r * s.a;
                    sum.g += s.g * s.a;
                    sum.b += s.b * s.a;
                    sum.a += s.a;
                }
            }
            Rgba c{0, 0, 0, sum.a / (kSub * kSub)};
            if (sum.a > 0) {
                c.r = sum.r / sum.a;
                c.g = sum.g / sum.a;
                c.b = sum.b / sum.a;
            }
            std::uint32_t argb = Pack(c);
            if (!palette.empty()) {
                // Indexed images have a one-bit mask: a pixel is either opaque or transparent.
                argb = c.a >= 0.5 ? (0xFF000000u | Nearest(argb, palette)) : 0u;
            }
            pixels[static_cast<std::size_t>(py) * size + px] = argb;
        }
    }
    return pixels;
}

std::string UpgradeIconSvg() {
    // Coordinates in hundredths of the unit square.
    auto n = [](double v) {
        char text[32];
        std::snprintf(text, sizeof text, "%g", v * 100);
        return std::string(text);
    };
    auto colour = [](const Rgba& c) {
        char text[8];
        std::snprintf(text, sizeof text, "#%02X%02X%02X", static_cast<unsigned>(Byte(c.r)),
                      static_cast<unsigned>(Byte(c.g)), static_cast<unsigned>(Byte(c.b)));
        return std::string(text);
    };
    auto rect = [&](double left, double top, double right, double bottom, const std::string& fill,
                    double radius) {
        std::string out = "  <rect x=\"" + n(left) + "\" y=\"" + n(top) + "\" width=\"" +
                          n(right - left) + "\" height=\"" + n(bottom - top) + "\"";
        if (radius > 0) {
            out += " rx=\"" + n(radius) + "\"";
        }
        return out + " fill=\"" + fill + "\"/>\n";
    };
    const Rgba top{kBottomColour.r + kColourRise.r, kBottomColour.g + kColourRise.g,
                   kBottomColour.b + kColourRise.b, 1};
    std::string svg =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"256\" height=\"256\" "
        "viewBox=\"0 0 100 100\">\n"
        "  <defs>\n"
        "    <linearGradient id=\"background\" gradientUnits=\"userSpaceOnUse\" x1=\"0\" "
        "y1=\"0\" x2=\"0\" y2=\"100\">\n"
        "      <stop offset=\"0\" stop-color=\"" +
        colour(top) +
        "\"/>\n"
        "      <stop offset=\"1\" stop-color=\"" +
        colour(kBottomColour) +
        "\"/>\n"
        "    </linearGradient>\n"
        "  </defs>\n";
    svg += rect(kOuterMargin, kOuterMargin, 1 - kOuterMargin, 1 - kOuterMargin, colour(kRimColour),
                kCornerRadius);
    svg += rect(kInnerMargin, kInnerMargin, 1 - kInnerMargin, 1 - kInnerMargin, "url(#background)",
                kCornerRadius);
    svg += "  <polygon points=\"" + n(0.5) + "," + n(kHeadTop) + " " + n(0.5 - kHeadHalf) + "," +
           n(kHeadBase) + " " + n(0.5 + kHeadHalf) + "," + n(kHeadBase) + "\" fill=\"" +
           colour(kArrowColour) + "\"/>\n";
    svg += rect(kShaft.left, kShaft.top, kShaft.right, kShaft.bottom, colour(kArrowColour), 0);
    svg += rect(kChipBody.left, kChipBody.top, kChipBody.right, kChipBody.bottom,
                colour(kChipColour), 0);
    // The pins start inside the body: shapes that only touch would show a seam where their
    // smoothed edges meet.
    for (double px : kPinLefts) {
        svg += rect(px, kChipBody.top, px + kPinWidth, kPinBottom, colour(kChipColour), 0);
    }
    return svg + "</svg>\n";
}
