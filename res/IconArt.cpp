// The program icon, drawn by code: a blue rounded square with a white upward arrow over a chip.
#include <algorithm>
#include <array>
#include <cmath>

#include "res/UpgradeRes.h"

namespace {

struct Rgba {
    double r, g, b, a;
};

double Clamp01(double v) {
    return std::clamp(v, 0.0, 1.0);
}

// Coverage of the shapes at a point of the unit square (0 ... 1 both ways, y down).
bool InRoundedSquare(double x, double y, double m) {
    const double r = 0.2;
    const double cx = std::clamp(x, m + r, 1 - m - r), cy = std::clamp(y, m + r, 1 - m - r);
    return x >= m && x <= 1 - m && y >= m && y <= 1 - m &&
           (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
}

bool InArrow(double x, double y) {
    // Head: a triangle from (0.5, 0.14) to (0.2, 0.46) and (0.8, 0.46); shaft below it.
    if (y >= 0.14 && y <= 0.46) {
        const double half = (y - 0.14) / 0.32 * 0.3;
        if (std::abs(x - 0.5) <= half) {
            return true;
        }
    }
    return y > 0.45 && y <= 0.66 && std::abs(x - 0.5) <= 0.12;
}

bool InChip(double x, double y) {
    if (x >= 0.24 && x <= 0.76 && y >= 0.72 && y <= 0.86) {
        return true;
    }
    // Pins below the chip body.
    if (y > 0.86 && y <= 0.93) {
        for (double px : {0.3, 0.42, 0.54, 0.66}) {
            if (x >= px && x <= px + 0.05) {
                return true;
            }
        }
    }
    return false;
}

Rgba Sample(double x, double y) {
    if (!InRoundedSquare(x, y, 0.04)) {
        return {0, 0, 0, 0};
    }
    // Background: a vertical gradient from light to deep blue, with a thin darker rim.
    Rgba c{0.16 + 0.18 * (1 - y), 0.42 + 0.22 * (1 - y), 0.82 + 0.1 * (1 - y), 1};
    if (!InRoundedSquare(x, y, 0.08)) {
        c = {0.08, 0.24, 0.55, 1};
    }
    if (InArrow(x, y)) {
        c = {1, 1, 1, 1};
    } else if (InChip(x, y)) {
        c = {0.98, 0.78, 0.2, 1};
    }
    return c;
}

std::uint32_t Pack(const Rgba& c) {
    auto byte = [](double v) { return static_cast<std::uint32_t>(std::lround(Clamp01(v) * 255)); };
    return (byte(c.a) << 24) | (byte(c.r) << 16) | (byte(c.g) << 8) | byte(c.b);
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
