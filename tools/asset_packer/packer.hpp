#pragma once
// Packs the local page folder for embedding: index.html plus the scripts and style sheets
// under assets/. Every asset gets a content-hashed name ("assets/index.js" becomes
// "/assets/index-<first 8 hex digits of its SHA-256>.js") and index.html is rewritten to
// those names, so a new build never meets a stale cached file. Every file is
// brotli-compressed, and the content security policy's script hashes are computed: one per
// module script (admitted in every page) and one per inline script of index.html.
// Only index.html is rewritten: assets must not refer to each other by their source names
// (one module script and one style sheet, as the local page has, never do).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::asset_packer {

struct PackedFile {
    std::string path;     // as served: "/assets/index-1a2b3c4d.js", "/index.html"
    std::string content;  // the served text (index.html after the rewrite)
    std::vector<std::uint8_t> brotli;
};

struct PackedPages {
    std::vector<PackedFile> files;  // scripts, then style sheets, then "/index.html"
    std::vector<std::string> global_script_hashes;
    std::vector<std::string> page_script_hashes;  // of "/index.html"
};

std::expected<PackedPages, std::string> pack(const std::filesystem::path& pages_dir);

// The texts of the <script> elements without a src attribute, as the HTML parser hands them
// to the script engine (line ends normalised to "\n").
std::vector<std::string> inline_scripts(std::string_view html);

// The CSP source expression of a script: "'sha256-" + base64 of its SHA-256 + "'".
std::string csp_hash(std::string_view script);

// The C++ source defining `vantrel::pages::embedded_pages()` and its header.
std::string generated_source(const PackedPages& pages);
std::string generated_header();

}  // namespace vantrel::asset_packer
