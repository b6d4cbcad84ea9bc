#include "packer.hpp"

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <span>
#include <sstream>

namespace vantrel::asset_packer {
namespace {

namespace fs = std::filesystem;

// SHA-256 of data in one call to OpenSSL's EVP_Digest; the digest is always 32 bytes.
std::array<unsigned char, 32> sha256(std::string_view data) {
    std::array<unsigned char, 32> digest{};
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr);
    return digest;
}

// Lowercase hex, two digits per byte, high half first: 0x3c gives "3c".
std::string hex(std::span<const unsigned char> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

// Binary read, so the content and its hashes match the file byte for byte. The error names the
// path.
std::expected<std::string, std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected("cannot read " + path.string());
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// Brotli at its best quality (11): compressed once at build time, decompressed at every load.
std::expected<std::vector<std::uint8_t>, std::string> compress(std::string_view data) {
    // Output is sized to Brotli's bound for this input plus a little slack. size is passed in as
    // the capacity, comes back as the compressed length, and the buffer is then cut to it.
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(data.size()) + 16);
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                               reinterpret_cast<const std::uint8_t*>(data.data()), &size, out.data()))
        return std::unexpected(std::string("brotli compression failed"));
    out.resize(size);
    return out;
}

// The characters that can continue a file name. A match counts only if it has none of these right
// before or right after it.
bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

// Replaces every reference "assets/<from>" in the page by "assets/<to>"; only whole names
// count ("assets/index.js" is not a reference to "dex.js" or inside "assets/index.jsx").
int rewrite_references(std::string& html, std::string_view from, std::string_view to) {
    const std::string needle = "assets/" + std::string(from);
    int count = 0;
    // After a partial match the search resumes past it. After a replacement it resumes after the
    // inserted name, so the new text is never searched again.
    for (std::size_t at = html.find(needle); at != std::string::npos; at = html.find(needle, at)) {
        const std::size_t end = at + needle.size();
        // "assets/index.jsx" fails on the 'x' after the match, and "myassets/index.js" fails on
        // the 's' before it.
        const bool whole = (at == 0 || !is_name_char(html[at - 1])) && (end == html.size() || !is_name_char(html[end]));
        if (!whole) {
            at = end;
            continue;
        }
        // Only the name after "assets/" is replaced; the prefix stays as written.
        const std::size_t name_at = end - from.size();
        html.replace(name_at, from.size(), to);
        at = name_at + to.size();
        ++count;
    }
    return count;
}

// Lowers ASCII letters only; every other byte passes through unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// Only the text side is lowered, so prefix must be given in lower case. A prefix that would run
// past the end of the text never matches.
bool starts_with_nocase(std::string_view text, std::size_t at, std::string_view prefix) {
    if (at + prefix.size() > text.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (lower(text[at + i]) != prefix[i]) return false;
    return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Reads the attributes of a start tag from `at` (just after the tag name) to its '>'.
// Returns the position after the '>' and whether a src attribute is present.
std::pair<std::size_t, bool> scan_start_tag(std::string_view html, std::size_t at) {
    bool has_src = false;
    while (at < html.size()) {
        while (at < html.size() && (is_space(html[at]) || html[at] == '/')) ++at;
        if (at >= html.size()) break;
        if (html[at] == '>') return {at + 1, has_src};
        const std::size_t name_start = at;
        while (at < html.size() && !is_space(html[at]) && html[at] != '=' && html[at] != '>' && html[at] != '/') ++at;
        const std::string_view name = html.substr(name_start, at - name_start);
        // "SRC" and "Src" count too, since HTML attribute names ignore case.
        if (name.size() == 3 && starts_with_nocase(name, 0, "src")) has_src = true;
        while (at < html.size() && is_space(html[at])) ++at;
        if (at < html.size() && html[at] == '=') {
            ++at;
            while (at < html.size() && is_space(html[at])) ++at;
            if (at < html.size() && (html[at] == '"' || html[at] == '\'')) {
                // A quoted value is skipped to its matching quote, so a '>' inside quotes does not
                // end the tag. An unclosed quote runs to the end of the text.
                const std::size_t close = html.find(html[at], at + 1);
                at = close == std::string_view::npos ? html.size() : close + 1;
            } else {
                while (at < html.size() && !is_space(html[at]) && html[at] != '>') ++at;
            }
        }
    }
    // Reached only when no '>' closes the tag; the body then starts at the end of the text.
    return {html.size(), has_src};
}

// The HTML parser turns "\r\n" and a lone "\r" into "\n" before a script sees its text, and
// the browser hashes that text.
std::string normalize_newlines(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            // "\r\n" becomes a single "\n", and so does a lone "\r": "a\r\nb\rc" gives "a\nb\nc".
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

// Collects the bodies of script elements without a src attribute, in page order, with their
// newlines normalised for hashing.
std::vector<std::string> inline_scripts(std::string_view html) {
    std::vector<std::string> scripts;
    std::size_t at = 0;
    while ((at = html.find('<', at)) != std::string_view::npos) {
        // Comments are skipped whole, so a commented-out script is not collected. An unclosed
        // comment ends the scan.
        if (html.substr(at).starts_with("<!--")) {
            const std::size_t end = html.find("-->", at + 4);
            at = end == std::string_view::npos ? html.size() : end + 3;
            continue;
        }
        // "<script" is 7 characters long. The character after it must end the tag name, so
        // "<scripts>" does not match, and neither does "<script" at the very end of the text.
        const std::size_t after_name = at + 7;
        if (!starts_with_nocase(html, at, "<script") || after_name >= html.size() ||
            !(is_space(html[after_name]) || html[after_name] == '>' || html[after_name] == '/')) {
            ++at;
            continue;
        }
        const auto [body, has_src] = scan_start_tag(html, after_name);
        std::size_t end = body;
        while (end < html.size() && !starts_with_nocase(html, end, "</script")) ++end;
        if (!has_src) scripts.push_back(normalize_newlines(html.substr(body, end - body)));
        // The next search finds the "</script" itself, which fails the "<script" test and is
        // stepped over.
        at = end;
    }
    return scripts;
}

// Gives the CSP source expression "'sha256-…'" with the 44 base64 characters of the digest.
std::string csp_hash(std::string_view script) {
    const auto digest = sha256(script);
    std::array<unsigned char, 45> base64{};  // 4 * ceil(32 / 3) characters and a terminator
    EVP_EncodeBlock(base64.data(), digest.data(), static_cast<int>(digest.size()));
    return "'sha256-" + std::string(reinterpret_cast<const char*>(base64.data()), 44) + "'";
}

std::expected<PackedPages, std::string> pack(const fs::path& pages_dir) {
    // index.html is required; its absence ends packing at once.
    auto html = read_file(pages_dir / "index.html");
    if (!html) return std::unexpected(html.error());

    // Only index.html and assets/*.js, assets/*.css belong in the folder; anything else would
    // be silently left out of the program, so it is refused.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(pages_dir, error)) {
        const std::string name = entry.path().filename().string();
        // Only index.html and an assets directory may stand at the top; an assets entry that is a
        // file is refused.
        if (name != "index.html" && !(name == "assets" && entry.is_directory(error)))
            return std::unexpected("unexpected file in the pages folder: " + entry.path().string());
    }
    if (error) return std::unexpected("cannot list " + pages_dir.string() + ": " + error.message());

    std::vector<fs::path> scripts, styles;
    // The assets folder is optional: a page of index.html alone packs as that one file.
    if (fs::is_directory(pages_dir / "assets")) {
        for (const auto& entry : fs::directory_iterator(pages_dir / "assets", error)) {
            const std::string extension = entry.path().extension().string();
            const bool file = entry.is_regular_file(error);
            if (file && extension == ".js")
                scripts.push_back(entry.path());
            else if (file && extension == ".css")
                styles.push_back(entry.path());
            else
                return std::unexpected("unexpected file in the pages folder: " + entry.path().string());
        }
        if (error) return std::unexpected("cannot list the assets folder: " + error.message());
    }
    // Sorting makes the output order independent of the order the folder is listed in, so repeated
    // builds give the same output.
    std::sort(scripts.begin(), scripts.end());
    std::sort(styles.begin(), styles.end());

    PackedPages pages;
    // Scripts come before styles. index.html is appended last, after all its references have been
    // rewritten.
    for (const auto* group : {&scripts, &styles}) {
        for (const fs::path& path : *group) {
            auto content = read_file(path);
            if (!content) return std::unexpected(content.error());
            const std::string name = path.filename().string();
            // "app.js" becomes "app-" plus the first eight hex digits of its content's SHA-256,
            // then ".js", so a changed file gets a new name.
            const std::string hashed = path.stem().string() + "-" + hex(sha256(*content)).substr(0, 8) +
                                       path.extension().string();
            // An asset the page never refers to is an error rather than dead weight in the
            // program.
            if (rewrite_references(*html, name, hashed) == 0)
                return std::unexpected("index.html does not refer to assets/" + name);
            // Script assets are hashed from their own content; styles get no hash.
            if (group == &scripts) pages.global_script_hashes.push_back(csp_hash(*content));
            pages.files.push_back({"/assets/" + hashed, std::move(*content), {}});
        }
    }
    // Inline scripts are read from the rewritten page, so their hashes match the page as it is
    // served.
    for (const std::string& script : inline_scripts(*html)) pages.page_script_hashes.push_back(csp_hash(script));
    pages.files.push_back({"/index.html", std::move(*html), {}});
    // Every file, index.html included, gets its Brotli copy, and the content is kept as well. A
    // failure names the file's path.
    for (PackedFile& file : pages.files) {
        auto compressed = compress(file.content);
        if (!compressed) return std::unexpected(compressed.error() + " for " + file.path);
        file.brotli = std::move(*compressed);
    }
    return pages;
}

}  // namespace vantrel::asset_packer
