#include "vantrel/core/text.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace vantrel::text {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// One step of a UTF-8 decoder over bytes that may be ill-formed.
struct Utf8Step {
    std::size_t length;  // bytes consumed
    bool valid;          // false: these bytes are the maximal subpart of an ill-formed sequence
};

// Reads the sequence at p (left > 0 bytes available). An ill-formed sequence consumes its
// maximal subpart: the lead byte plus the continuation bytes that were still acceptable, so
// the byte that broke the sequence is read again as the start of the next one. This gives
// the same U+FFFD count as a browser's TextDecoder. Inline: it runs once per non-ASCII
// character of every text checked.
inline Utf8Step next_utf8_step(const unsigned char* p, std::size_t left) {
    const unsigned char lead = p[0];
    if (lead < 0x80) return {1, true};
    std::size_t continuations = 0;
    unsigned char lower = 0x80;
    unsigned char upper = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        continuations = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        continuations = 2;
        if (lead == 0xE0) lower = 0xA0;  // overlong
        if (lead == 0xED) upper = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        continuations = 3;
        if (lead == 0xF0) lower = 0x90;  // overlong
        if (lead == 0xF4) upper = 0x8F;  // above U+10FFFF
    } else {
        return {1, false};
    }
    for (std::size_t i = 1; i <= continuations; ++i) {
        if (i >= left || p[i] < lower || p[i] > upper) return {i, false};
        lower = 0x80;
        upper = 0xBF;
    }
    return {continuations + 1, true};
}

// How many of the eight bytes at p are ASCII before the first one that is not.
std::size_t ascii_bytes_in_word(const unsigned char* p) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    const std::uint64_t high_bits = word & 0x8080808080808080ULL;
    if (high_bits == 0) return 8;
    // The byte at p is the word's lowest on little-endian machines and its highest otherwise.
    const int bit = std::endian::native == std::endian::little ? std::countr_zero(high_bits)
                                                               : std::countl_zero(high_bits);
    return static_cast<std::size_t>(bit / 8);
}

// UTF-8 forms of the White_Space characters outside ASCII. A lead byte never occurs as a
// continuation byte, so wherever one of these matches at either end of the text it matches a
// whole character, even next to ill-formed bytes.
constexpr std::array<std::string_view, 19> kMultiByteWhiteSpace = {
    "\u0085", "\u00A0", "\u1680",
    "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005",
    "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
    "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
};

bool is_ascii_white_space(char c) { return (c >= '\t' && c <= '\r') || c == ' '; }

enum class End { Front, Back };

// Bytes of the white-space character at that end of text, or 0.
std::size_t white_space_at(std::string_view text, End end) {
    if (text.empty()) return 0;
    const char edge = end == End::Front ? text.front() : text.back();
    if (is_ascii_white_space(edge)) return 1;
    if (static_cast<unsigned char>(edge) < 0x80) return 0;
    for (std::string_view ws : kMultiByteWhiteSpace) {
        if (end == End::Front ? text.starts_with(ws) : text.ends_with(ws)) return ws.size();
    }
    return 0;
}

}  // namespace

std::size_t valid_utf8_prefix(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        if (p[i] < 0x80) {
            // Most text we check is ASCII (field names, JSON punctuation, addresses): skip it a
            // word at a time, straight to the first byte that is not.
            while (i + 8 <= n) {
                const std::size_t ascii = ascii_bytes_in_word(p + i);
                i += ascii;
                if (ascii < 8) break;
            }
            while (i < n && p[i] < 0x80) ++i;
            continue;
        }
        const Utf8Step step = next_utf8_step(p + i, n - i);
        if (!step.valid) return i;
        i += step.length;
    }
    return n;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    while (true) {
        const std::size_t valid = valid_utf8_prefix(bytes);
        text.append(bytes.substr(0, valid));
        bytes.remove_prefix(valid);
        if (bytes.empty()) return text;
        text.append(kReplacement);
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
        bytes.remove_prefix(next_utf8_step(p, bytes.size()).length);
    }
}

std::string_view trim_white_space(std::string_view text) {
    while (const std::size_t n = white_space_at(text, End::Front)) text.remove_prefix(n);
    while (const std::size_t n = white_space_at(text, End::Back)) text.remove_suffix(n);
    return text;
}

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace vantrel::text
