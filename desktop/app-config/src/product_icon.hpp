#pragma once
// The product icon the framework gives windows without one of their own: 32 x 32 pixels,
// 8-bit RGBA, constant data.

#include <cstdint>
#include <span>

namespace vantrel::app_config {

inline constexpr std::uint32_t product_icon_size = 32;

std::span<const std::uint8_t, product_icon_size * product_icon_size * 4> product_icon_rgba();

}  // namespace vantrel::app_config
