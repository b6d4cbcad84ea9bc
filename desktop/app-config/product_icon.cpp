#include "product_icon.hpp"

#include <array>

namespace vantrel::app_config {
namespace {

constexpr int kSize = product_icon_size;

struct Colour {
    int r, g, b;
};
constexpr Colour kTop{0x1f, 0x3a, 0x6b};     // navy at the top edge
constexpr Colour kBottom{0x2d, 0x4f, 0x8f};  // lighter navy at the bottom edge

// Geometry in sub-pixel units: every pixel is sampled 4 x 4 times, at sample centres, and
// one unit is half a sample (so that sample centres fall on whole units).
constexpr int kSamples = 4;
constexpr int kUnit = 2 * kSamples;  // units per pixel
constexpr int kCorner = 7 * kUnit;   // corner radius of the rounded square
constexpr int kCentre = kSize * kUnit / 2;
constexpr int kRingInner = 13 * kUnit / 2;  // the white ring: radii 6.5 and 9.5 pixels
constexpr int kRingOuter = 19 * kUnit / 2;

constexpr bool in_rounded_square(int x, int y) {
    const int far = kSize * kUnit - kCorner;
    const int dx = x < kCorner ? kCorner - x : (x > far ? x - far : 0);
    const int dy = y < kCorner ? kCorner - y : (y > far ? y - far : 0);
    return dx * dx + dy * dy <= kCorner * kCorner;
}

constexpr bool in_ring(int x, int y) {
    const int d2 = (x - kCentre) * (x - kCentre) + (y - kCentre) * (y - kCentre);
    return d2 >= kRingInner * kRingInner && d2 <= kRingOuter * kRingOuter;
}

// A rounded navy square with a vertical gradient and a white ring, its edges smoothed by the
// share of samples that fall inside.
constexpr std::array<std::uint8_t, kSize * kSize * 4> draw() {
    std::array<std::uint8_t, kSize * kSize * 4> pixels{};
    for (int py = 0; py < kSize; ++py) {
        const Colour base{kTop.r + (kBottom.r - kTop.r) * py / (kSize - 1),
                          kTop.g + (kBottom.g - kTop.g) * py / (kSize - 1),
                          kTop.b + (kBottom.b - kTop.b) * py / (kSize - 1)};
        for (int px = 0; px < kSize; ++px) {
            int covered = 0, white = 0;
            for (int sy = 0; sy < kSamples; ++sy) {
                for (int sx = 0; sx < kSamples; ++sx) {
                    const int x = (px * kSamples + sx) * 2 + 1, y = (py * kSamples + sy) * 2 + 1;
                    if (!in_rounded_square(x, y)) continue;
                    ++covered;
                    if (in_ring(x, y)) ++white;
                }
            }
            std::uint8_t* pixel = &pixels[(py * kSize + px) * 4];
            if (covered == 0) continue;  // transparent corner
            const int navy = covered - white;
            pixel[0] = static_cast<std::uint8_t>((base.r * navy + 255 * white) / covered);
            pixel[1] = static_cast<std::uint8_t>((base.g * navy + 255 * white) / covered);
            pixel[2] = static_cast<std::uint8_t>((base.b * navy + 255 * white) / covered);
            pixel[3] = static_cast<std::uint8_t>(255 * covered / (kSamples * kSamples));
        }
    }
    return pixels;
}

constexpr auto kPixels = draw();

}  // namespace

std::span<const std::uint8_t, product_icon_size * product_icon_size * 4> product_icon_rgba() { return kPixels; }

}  // namespace vantrel::app_config
