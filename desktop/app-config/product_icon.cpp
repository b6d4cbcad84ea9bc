/*
 * Draws the 32 x 32 RGBA icon once while compiling, into one constant array, and returns a
 * fixed-size view of it, so every call shares those bytes.
 */
#include "product_icon.hpp"

#include <array>

#include "product_icon_drawing.hpp"

namespace vantrel::app_config {
namespace {

constexpr auto kPixels = [] {
    std::array<std::uint8_t, product_icon_size * product_icon_size * 4> pixels{};
    draw_product_icon(product_icon_size, pixels);
    return pixels;
}();

}  // namespace

std::span<const std::uint8_t, product_icon_size * product_icon_size * 4> product_icon_rgba() { return kPixels; }

}  // namespace vantrel::app_config
