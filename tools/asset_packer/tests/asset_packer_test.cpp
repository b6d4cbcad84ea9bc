// The packer end to end (the fixture folder packed at build time by vantrel_embed_pages and
// compiled in), checked against the openssl command and brotli's decoder; then the HTML
// scanning and the folder checks on small cases.

#include <gtest/gtest.h>

#include <brotli/decode.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "embedded_pages.hpp"
#include "packer.hpp"

namespace fs = std::filesystem;
namespace packer = vantrel::asset_packer;

namespace {

// The fixture folder, given by the build as FIXTURE_DIR; every expected name, content and hash
// below is derived from its files, so changing the fixture needs no change here.
const fs::path kFixture = FIXTURE_DIR;

// Binary mode keeps line ends as they are on disk, which the decompressed bytes must match
// exactly; a missing file yields an empty string.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// Trailing line ends are stripped because openssl and base64 end their output with one; if popen
// fails the result is empty, so the comparison that uses it fails instead of crashing.
std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// With -r, openssl prints the hex digest before the file name, so the first 8 characters that
// callers take are the digest's first 8 hex digits.
std::string openssl_hex(const fs::path& file) { return run("openssl dgst -sha256 -r '" + file.string() + "'"); }

// Computes the expected CSP expression independently of the packer. A 32-byte digest gives 44
// base64 characters; adding 8 for "'sha256-" and 1 for the closing quote gives the 53 checked
// below.
std::string openssl_csp_hash(const fs::path& file) {
    return "'sha256-" + run("openssl dgst -sha256 -binary '" + file.string() + "' | base64") + "'";
}

// The decoder receives the 1 MiB capacity in size and sets it to the decoded length, which resize
// keeps; a file that decodes to more than 1 MiB makes the decoder fail, and so does this
// expectation.
std::string decompress(std::span<const std::uint8_t> brotli) {
    std::string out(1 << 20, '\0');
    std::size_t size = out.size();
    EXPECT_EQ(BrotliDecoderDecompress(brotli.size(), brotli.data(), &size, reinterpret_cast<std::uint8_t*>(out.data())),
              BROTLI_DECODER_RESULT_SUCCESS);
    out.resize(size);
    return out;
}

// A scratch folder, removed at the end of the test.
struct ScratchDir {
    // The process id keeps concurrent test processes out of each other's folders; the constructor
    // first clears anything left by an earlier run with the same id.
    fs::path path = fs::temp_directory_path() / ("asset-packer-test-" + std::to_string(getpid()));
    ScratchDir() {
        fs::remove_all(path);
        fs::create_directories(path / "assets");
    }
    ~ScratchDir() { fs::remove_all(path); }
    // The name may include "assets/", because the constructor has already created that subfolder.
    void write(const std::string& name, const std::string& content) const {
        std::ofstream(path / name, std::ios::binary) << content;
    }
};

TEST(EmbeddedFixture, NamesHashesAndContent) {
    const vantrel::fw::EmbeddedAssetTable table = vantrel::pages::embedded_pages();

    // For example, stem "chart" with ".js" gives "/assets/chart-" + the first 8 hex digits of
    // chart.js + ".js".
    const auto hashed = [](const std::string& stem, const std::string& extension) {
        return "/assets/" + stem + "-" + openssl_hex(kFixture / "assets" / (stem + extension)).substr(0, 8) + extension;
    };
    const std::string chart = hashed("chart", ".js"), index_js = hashed("index", ".js"),
                      index_css = hashed("index", ".css");
    // Scripts, then style sheets, then the page.
    ASSERT_EQ(table.files.size(), 4u);
    EXPECT_EQ(table.files[0].path, chart);
    EXPECT_EQ(table.files[1].path, index_js);
    EXPECT_EQ(table.files[2].path, index_css);
    EXPECT_EQ(table.files[3].path, "/index.html");

    EXPECT_EQ(decompress(table.files[0].brotli), read_file(kFixture / "assets/chart.js"));
    EXPECT_EQ(decompress(table.files[1].brotli), read_file(kFixture / "assets/index.js"));
    EXPECT_EQ(decompress(table.files[2].brotli), read_file(kFixture / "assets/index.css"));
    std::string page = read_file(kFixture / "index.html");
    // Applies to the source page the three rewrites the packer must make, replacing only the first
    // occurrence of each. The relative reference keeps its leading dot: "\"./assets/chart.js\""
    // becomes "\"." + "/assets/chart-…js\"".
    for (const auto& [from, to] : {std::pair{"\"/assets/index.css\"", "\"" + index_css + "\""},
                                   std::pair{"\"/assets/index.js\"", "\"" + index_js + "\""},
                                   std::pair{"\"./assets/chart.js\"", "\"." + chart + "\""}}) {
        ASSERT_NE(page.find(from), std::string::npos) << from;
        page.replace(page.find(from), std::string(from).size(), to);
    }
    EXPECT_EQ(decompress(table.files[3].brotli), page);

    // Script hashes: both module scripts, and the page's one inline script (the commented-out
    // one is no script).
    ASSERT_EQ(table.global_script_hashes.size(), 2u);
    EXPECT_EQ(table.global_script_hashes[0], openssl_csp_hash(kFixture / "assets/chart.js"));
    EXPECT_EQ(table.global_script_hashes[1], openssl_csp_hash(kFixture / "assets/index.js"));
    EXPECT_EQ(table.global_script_hashes[0].size(), 53u);
    // openssl needs a file to hash, so the inline script's text is written out here; it must stay
    // equal to the inline script of the fixture's index.html.
    ScratchDir scratch;
    scratch.write("boot.js", "document.documentElement.dataset.boot = \"1\";");
    ASSERT_EQ(table.page_script_hashes.size(), 1u);
    // In the embedded table, the page hashes are looked up by the page's served path.
    const auto& page_hashes = table.page_script_hashes.at("/index.html");
    ASSERT_EQ(page_hashes.size(), 1u);
    EXPECT_EQ(page_hashes[0], openssl_csp_hash(scratch.path / "boot.js"));
}

TEST(InlineScripts, AsTheHtmlParserSeesThem) {
    const std::string html =
        "<script>a\r\nb\rc</script>"
        "<SCRIPT type=\"module\">d</SCRIPT>"
        "<script src=x.js></script>"
        "<script defer src='y.js'>ignored</script>"
        "<script data-src=\"z\" data-x=\"a>b\">e</script>"
        "<!-- <script>f</script> -->"
        "<scripts>g</scripts>"
        "<script>h</script >";
    // CR LF and a lone CR both become "\n", and the tag name is matched in any case. A src
    // attribute, quoted or not, excludes a script, but data-src does not; a ">" inside a quoted
    // value does not end the tag. A commented-out script and <scripts> are skipped, and "</script
    // >" still closes a script.
    EXPECT_EQ(packer::inline_scripts(html), (std::vector<std::string>{"a\nb\nc", "d", "e", "h"}));
}

// There are three refusals: an asset that index.html never names, a file that is neither a script
// nor a style sheet, and a folder with no index.html.
TEST(Pack, RefusesWhatWouldBreakThePage) {
    {
        ScratchDir scratch;
        scratch.write("index.html", "<script src=\"/assets/main.js\"></script>");
        scratch.write("assets/index.js", "1");
        const auto packed = packer::pack(scratch.path);
        ASSERT_FALSE(packed);
        EXPECT_EQ(packed.error(), "index.html does not refer to assets/index.js");
    }
    {
        ScratchDir scratch;
        scratch.write("index.html", "<img src=\"/assets/logo.png\">");
        scratch.write("assets/logo.png", "png");
        const auto packed = packer::pack(scratch.path);
        ASSERT_FALSE(packed);
        EXPECT_TRUE(packed.error().starts_with("unexpected file in the pages folder")) << packed.error();
    }
    {
        ScratchDir scratch;
        const auto packed = packer::pack(scratch.path);
        ASSERT_FALSE(packed);
        EXPECT_TRUE(packed.error().starts_with("cannot read")) << packed.error();
    }
}

TEST(Pack, RewritesOnlyWholeReferences) {
    ScratchDir scratch;
    scratch.write("index.html",
                  "<link href=\"assets/a.css\"><script type=module src=/assets/a.js></script>"
                  "<script type=module src=/assets/a.js?v=2></script> otherassets/a.js assets/a.jsx");
    scratch.write("assets/a.js", "x");
    scratch.write("assets/a.css", "y");
    const auto packed = packer::pack(scratch.path);
    ASSERT_TRUE(packed) << packed.error();
    // substr(8) drops "/assets/", leaving for example "a-1a2b3c4d.js"; the script comes first and
    // the style sheet second, as the packing order requires.
    const std::string js = packed->files[0].path.substr(8), css = packed->files[1].path.substr(8);
    // A reference is rewritten wherever "assets/a.js" stands whole, with or without a leading
    // slash and even before "?v=2". "otherassets/a.js" and "assets/a.jsx" stay as they are.
    EXPECT_EQ(packed->files[2].content, "<link href=\"assets/" + css + "\"><script type=module src=/assets/" + js +
                                            "></script><script type=module src=/assets/" + js +
                                            "?v=2></script> otherassets/a.js assets/a.jsx");
    // Both scripts have a src, so the page has no inline script to hash.
    EXPECT_TRUE(packed->page_script_hashes.empty());
}

}  // namespace
