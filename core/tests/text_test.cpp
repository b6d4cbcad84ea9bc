#include "vantrel/core/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

namespace text = vantrel::text;

struct Utf8Case {
    std::string_view bytes;
    std::size_t valid_prefix;
    std::string text;
};

// Expected texts are what a browser's TextDecoder gives: one U+FFFD per maximal subpart.
TEST(Utf8, ReplacesEachMaximalInvalidSubpartWithOneReplacementCharacter) {
    const std::string r = "\xEF\xBF\xBD";
    const std::string rr = r + r;
    const std::string rrr = rr + r;
    const std::vector<Utf8Case> cases = {
        {"", 0, ""},
        {"\xE4\xBD\xA0\xF0\x9F\x98\x80\xC2\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF", 16,
         "\xE4\xBD\xA0\xF0\x9F\x98\x80\xC2\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF"},
        {"\xFF", 0, r},
        {"\x80\x80", 0, rr},
        {"\xC3", 0, r},
        {"\xC0\xAF", 0, rr},              // overlong lead bytes are never valid
        {"\xE2\x82", 0, r},               // truncated sequence at the end
        {"\xE2\x82x", 0, r + "x"},
        {"\xE0\x80\x80", 0, rrr},         // overlong three-byte form
        {"\xED\xA0\x80", 0, rrr},         // surrogate
        {"\xF0\x8F\xBF\xBF", 0, rr + rr},
        {"\xF4\x90\x80\x80", 0, rr + rr},  // above U+10FFFF
        {"\xF0\x9F\x98", 0, r},
        {"a\xF1\x80\x80\xE1\x80\xC2" "b\x80" "c\x80\xBF" "d", 1,
         "a" + rrr + "b" + r + "c" + rr + "d"},
        {"\xE4\xBD\xA0\xFF\xE4\xBD\xA0", 3, "\xE4\xBD\xA0" + r + "\xE4\xBD\xA0"},
    };
    for (const Utf8Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        EXPECT_EQ(text::valid_utf8_prefix(c.bytes), c.valid_prefix);
        EXPECT_EQ(text::is_valid_utf8(c.bytes), c.valid_prefix == c.bytes.size());
        EXPECT_EQ(text::utf8_lossy(c.bytes), c.text);
    }
}

// ASCII is skipped eight bytes at a time: a byte that ends the valid prefix must be found at
// every position relative to those words, and a character straddling a word boundary kept.
TEST(Utf8, FindsTheFirstInvalidByteAtEveryPositionInAsciiText) {
    for (std::size_t at = 0; at <= 24; ++at) {
        std::string bytes(24, 'a');
        bytes.insert(at, "\xFF");
        EXPECT_EQ(text::valid_utf8_prefix(bytes), at) << at;
        EXPECT_EQ(text::utf8_lossy(bytes), std::string(at, 'a') + "\xEF\xBF\xBD" + std::string(24 - at, 'a'));

        std::string valid(24, 'a');
        valid.insert(at, "\xF0\x9F\x98\x80");
        EXPECT_TRUE(text::is_valid_utf8(valid)) << at;
    }
}

TEST(Trim, RemovesEveryUnicodeWhiteSpaceAndNothingElse) {
    const std::string_view white[] = {
        "\t", "\n", "\v", "\f", "\r", " ", "\u0085", "\u00A0", "\u1680", "\u2000", "\u2005",
        "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
    };
    for (auto ws : white) {
        const std::string padded = std::string(ws) + "a" + std::string(ws) + "b" + std::string(ws);
        EXPECT_EQ(text::trim_white_space(padded), std::string("a") + std::string(ws) + "b");
    }
    EXPECT_EQ(text::trim_white_space(" \u3000\t\u00A0 "), "");
    // Not White_Space: zero-width space, byte order mark, an overlong form of " ". Broken
    // UTF-8 is left alone, also where a white-space character's last bytes end it.
    const std::string_view kept[] = {"\u200B", "\uFEFF", "\xC0\xA0", "\xE3\x80", "\x80\x80", "\xC2",
                                     "\x80\x80\x80"};
    for (auto k : kept) EXPECT_EQ(text::trim_white_space(k), k) << testing::PrintToString(k);
}

}  // namespace
