// Writes the product icon as a PNG file of the given size, for the icon theme the program
// installs: write_icon_png SIZE FILE.

#include <png.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

#include "product_icon_drawing.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: write_icon_png SIZE FILE\n");
        return 2;
    }
    const std::string_view size_text = argv[1];
    int size = 0;
    const auto [end, error] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size);
    // from_chars must consume the whole argument, so "12x" stops at 'x' and is refused, as are a
    // leading "+" or space; exit code 2 marks bad arguments, 1 a failed write.
    if (error != std::errc() || end != size_text.data() + size_text.size() || size < 2 || size > 1024) {
        std::fprintf(stderr, "write_icon_png: the size must be a number from 2 to 1024, not \"%s\"\n", argv[1]);
        return 2;
    }

    // Four bytes per pixel, row after row: size 1024 gives 1024 × 1024 × 4 = 4194304 bytes;
    // widening to size_t first keeps the product out of int arithmetic.
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(size) * static_cast<std::size_t>(size) * 4);
    vantrel::app_config::draw_product_icon(size, rgba);

    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(size);
    image.height = static_cast<png_uint_32>(size);
    image.format = PNG_FORMAT_RGBA;
    // A row stride of 0 lets libpng derive each row as width × 4 bytes from the RGBA format; no
    // colormap is passed.
    if (!png_image_write_to_file(&image, argv[2], 0, rgba.data(), 0, nullptr)) {
        std::fprintf(stderr, "write_icon_png: cannot write %s: %s\n", argv[2], image.message);
        return 1;
    }
    return 0;
}
