// vantrel-asset-packer PAGES_DIR OUT_CPP OUT_HPP
// Packs the local page folder into a C++ source of constant data (see packer.hpp).

#include <cstdio>
#include <fstream>

#include "packer.hpp"

namespace {

bool write_file(const char* path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: vantrel-asset-packer PAGES_DIR OUT_CPP OUT_HPP\n");
        return 2;
    }
    const auto pages = vantrel::asset_packer::pack(argv[1]);
    if (!pages) {
        std::fprintf(stderr, "vantrel-asset-packer: %s\n", pages.error().c_str());
        return 1;
    }
    if (!write_file(argv[2], vantrel::asset_packer::generated_source(*pages)) ||
        !write_file(argv[3], vantrel::asset_packer::generated_header())) {
        std::fprintf(stderr, "vantrel-asset-packer: cannot write %s or %s\n", argv[2], argv[3]);
        return 1;
    }
    return 0;
}
