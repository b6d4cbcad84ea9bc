#pragma once
// The drawing of the product icon at any size: the compiled-in window icon is drawn from it at
// 32 x 32 pixels while compiling, the icons installed for the desktop's menus at their sizes by a
// build-time tool. One drawing, so the window and its launcher show the same picture.

#include <cstdint>
#include <span>

namespace vantrel::app_config {

// Draws the icon into `rgba`, `size` x `size` pixels of 8-bit RGBA, row by row: a rounded navy
// square with a vertical gradient and a white ring, its edges smoothed by the share of samples
// that fall inside. The shapes scale with the size; at 32 pixels the corner radius is 7 pixels
// and the ring's radii are 6.5 and 9.5 pixels.
constexpr void draw_product_icon(int size, std::span<std::uint8_t> rgba) {
    struct Colour {
        int r, g, b;
    };
    constexpr Colour top{0x1f, 0x3a, 0x6b};     // navy at the top edge
    constexpr Colour bottom{0x2d, 0x4f, 0x8f};  // lighter navy at the bottom edge

    // Geometry in sub-pixel units: every pixel is sampled 4 x 4 times, at sample centres, and
    // one unit is half a sample (so that sample centres fall on whole units).
    constexpr int samples = 4;
    constexpr int unit = 2 * samples;  // units per pixel
    const int corner = 7 * unit * size / 32;
    const int centre = size * unit / 2;
    const int ring_inner = 13 * unit * size / 64;
    const int ring_outer = 19 * unit * size / 64;
    const int far = size * unit - corner;

    auto in_rounded_square = [&](int x, int y) {
        const int dx = x < corner ? corner - x : (x > far ? x - far : 0);
        const int dy = y < corner ? corner - y : (y > far ? y - far : 0);
        return dx * dx + dy * dy <= corner * corner;
    };
    auto in_ring = [&](int x, int y) {
        const int d2 = (x - centre) * (x - centre) + (y - centre) * (y - centre);
        return d2 >= ring_inner * ring_inner && d2 <= ring_outer * ring_outer;
    };

    for (int py = 0; py < size; ++py) {
        const Colour base{top.r + (bottom.r - top.r) * py / (size - 1), top.g + (bottom.g - top.g) * py / (size - 1),
                          top.b + (bottom.b - top.b) * py / (size - 1)};
        for (int px = 0; px < size; ++px) {
            int covered = 0, white = 0;
            for (int sy = 0; sy < samples; ++sy) {
                for (int sx = 0; sx < samples; ++sx) {
                    const int x = (px * samples + sx) * 2 + 1, y = (py * samples + sy) * 2 + 1;
                    if (!in_rounded_square(x, y)) continue;
                    ++covered;
                    if (in_ring(x, y)) ++white;
                }
            }
            std::span<std::uint8_t> pixel = rgba.subspan(static_cast<std::size_t>(py * size + px) * 4, 4);
            if (covered == 0) {  // transparent corner
                pixel[0] = pixel[1] = pixel[2] = pixel[3] = 0;
                continue;
            }
            const int navy = covered - white;
            pixel[0] = static_cast<std::uint8_t>((base.r * navy + 255 * white) / covered);
            pixel[1] = static_cast<std::uint8_t>((base.g * navy + 255 * white) / covered);
            pixel[2] = static_cast<std::uint8_t>((base.b * navy + 255 * white) / covered);
            pixel[3] = static_cast<std::uint8_t>(255 * covered / (samples * samples));
        }
    }
}

}  // namespace vantrel::app_config
