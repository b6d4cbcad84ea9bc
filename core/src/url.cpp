/*
 * Parses URL text into a Url by the URL Standard's state machine and serialises it back. parse()
 * trims the input, drops tabs and newlines, repairs ill-formed UTF-8, then runs a Parser over the
 * result. Parser::run moves a position p through the input one state at a time. A state either
 * consumes the byte at p, consumes a whole run with a scanning loop, or steps p back so the next
 * state sees the same byte. Hosts go through Parser::parse_host, which picks IPv6, an opaque host,
 * IPv4 or an IDNA-mapped domain. Failures travel as Failure values and become text through
 * describe() only at the public entry points.
 */
#include "vantrel/core/url.hpp"

#include <unicode/uidna.h>

#include <array>
#include <charconv>
#include <cstddef>
#include <limits>
#include <utility>

#include "vantrel/core/text.hpp"

namespace vantrel::url {

namespace {

// Internal failure kinds; callers of parse() and domain_to_ascii() see only their describe() text.
enum class Failure {
    EmptyHost,
    InvalidDomainName,
    InvalidPort,
    InvalidIpv4,
    InvalidIpv6,
    InvalidDomainCharacter,
    RelativeWithoutBase,
    TooLong,
};

// The return after the switch covers values outside the listed enumerators, which the switch does
// not handle.
std::string describe(Failure failure) {
    switch (failure) {
        case Failure::EmptyHost: return "empty host";
        case Failure::InvalidDomainName: return "invalid international domain name";
        case Failure::InvalidPort: return "invalid port number";
        case Failure::InvalidIpv4: return "invalid IPv4 address";
        case Failure::InvalidIpv6: return "invalid IPv6 address";
        case Failure::InvalidDomainCharacter: return "invalid domain character";
        case Failure::RelativeWithoutBase: return "relative URL without a base";
        case Failure::TooLong: return "URLs more than 4 GB are not supported";
    }
    return "invalid URL";
}

constexpr std::size_t npos = std::string_view::npos;
// at() yields unsigned byte values 0 to 255, so -1 never equals a real byte and stands for any
// position before or past the input.
constexpr int kEof = -1;

// ---- character classes --------------------------------------------------------------

constexpr bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_digit(int c) { return c >= '0' && c <= '9'; }
constexpr bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Folds only ASCII capitals, by adding the 32 that separates 'A' from 'a'; every other value
// passes unchanged.
constexpr char to_lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); }

// Meaningful only for characters that pass is_hex. OR-ing 0x20 folds 'A'..'F' onto 'a'..'f', so
// 'B' (0x42) becomes 'b' (0x62) and gives 0x62 - 'a' + 10 = 11.
constexpr int hex_value(int c) {
    if (is_digit(c)) return c - '0';
    return (c | 0x20) - 'a' + 10;
}

// These scanning loops are written without early exits so that the compiler vectorises
// them: host names and whole inputs go through them on every parse.
bool is_ascii(std::string_view s) {
    // Any byte at or above 0x80 leaves its high bit in the OR, so one comparison at the end
    // decides for the whole string.
    unsigned char bits = 0;
    for (const char c : s) bits |= static_cast<unsigned char>(c);
    return bits < 0x80;
}

void append_lower(std::string& out, std::string_view s) {
    // Resizing once and writing by index avoids a per-character append; the existing contents of
    // out are kept.
    const std::size_t old_size = out.size();
    out.resize(old_size + s.size());
    for (std::size_t i = 0; i < s.size(); ++i) out[old_size + i] = to_lower(static_cast<unsigned char>(s[i]));
}

// Bytes refused in every host, opaque hosts included; domains refuse these and more.
constexpr bool is_forbidden_host_char(int c) {
    switch (c) {
        case 0x00:
        case '\t':
        case '\n':
        case '\r':
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|': return true;
        default: return false;
    }
}

constexpr bool is_forbidden_domain_char(int c) {
    // Adds all C0 controls, '%' and DEL to the host set; '%' counts because domains are checked
    // after percent-decoding.
    return is_forbidden_host_char(c) || (c >= 0 && c <= 0x1F) || c == '%' || c == 0x7F;
}

// Built at compile time so that has_forbidden_domain_char does one table lookup per byte.
constexpr std::array<bool, 256> kForbiddenDomainTable = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c) table[c] = is_forbidden_domain_char(c);
    return table;
}();

bool has_forbidden_domain_char(std::string_view s) {
    bool found = false;
    for (const char c : s) found |= kForbiddenDomainTable[static_cast<unsigned char>(c)];
    return found;
}

// Delimiters looked up by the scanning loops of the parser.
enum CharClass : std::uint8_t {
    // Bits of kCharClass; a byte can carry several, and the parser masks for the ones it needs.
    kEndsSegment = 1 << 0,         // '/', '?', '#'
    kEndsSpecialSegment = 1 << 1,  // the same and '\', in special URLs
    kHostSyntax = 1 << 2,          // ':', '[', ']'
};

// ':', '[' and ']' get only kHostSyntax, so they never end a path segment; only the host scan
// looks for them.
constexpr std::array<std::uint8_t, 256> kCharClass = [] {
    std::array<std::uint8_t, 256> table{};
    for (const char c : std::string_view("/?#"))
        table[static_cast<unsigned char>(c)] = kEndsSegment | kEndsSpecialSegment;
    table['\\'] = kEndsSpecialSegment;
    for (const char c : std::string_view(":[]")) table[static_cast<unsigned char>(c)] = kHostSyntax;
    return table;
}();

// ---- percent-encoding ---------------------------------------------------------------

// The standard's percent-encode sets, as bits of one table: bit set means "encode".
enum EncodeSet : std::uint8_t {
    // Bits of kEncodeTable, one per percent-encode set; percent_encode is given a single bit.
    kC0ControlSet = 1 << 0,
    kFragmentSet = 1 << 1,
    kQuerySet = 1 << 2,
    kSpecialQuerySet = 1 << 3,
    kPathSet = 1 << 4,
    kUserinfoSet = 1 << 5,
};

constexpr std::array<std::uint8_t, 256> make_encode_table() {
    std::array<std::uint8_t, 256> table{};
    // Controls and bytes above '~' get every bit, so all six sets encode them; the C0 control set
    // holds nothing else.
    for (int c = 0; c < 256; ++c)
        if (c < 0x20 || c > 0x7E) table[c] = 0xFF;
    const auto add = [&](std::uint8_t sets, std::string_view chars) {
        for (const char c : chars) table[static_cast<unsigned char>(c)] |= sets;
    };
    add(kFragmentSet, " \"<>`");
    // The sets nest: special query adds '\'' to query, path adds "?^`{}" to query's members, and
    // userinfo adds "/:;=@[\\]|" to path's. Fragment is separate: it has '`' but not '#'.
    add(kQuerySet | kSpecialQuerySet | kPathSet | kUserinfoSet, " \"#<>");
    add(kSpecialQuerySet, "'");
    add(kPathSet | kUserinfoSet, "?^`{}");
    add(kUserinfoSet, "/:;=@[\\]|");
    return table;
}

constexpr std::array<std::uint8_t, 256> kEncodeTable = make_encode_table();

// Appends to out without clearing it, copying each run of unencoded bytes in one piece. For
// example, "a b" with kPathSet appends "a%20b", and byte 0xC3 appends "%C3".
void percent_encode(std::string& out, std::string_view s, EncodeSet set) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::size_t run = 0;  // start of the pending run of bytes that need no encoding
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if ((kEncodeTable[c] & set) == 0) continue;
        out.append(s.substr(run, i - run));
        // Upper-case hex digits, taken from the high and low nibble.
        const char escaped[3] = {'%', kHex[c >> 4], kHex[c & 0xF]};
        out.append(escaped, 3);
        run = i + 1;
    }
    out.append(s.substr(run));
}

// A '%' not followed by two hex digits is copied literally: "%4" and "%zz" stay as they are, while
// "%41" becomes "A". The result may be ill-formed UTF-8, so callers check it.
std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// ---- IPv4 ---------------------------------------------------------------------------

// A part of an IPv4 address in decimal, octal ("0" prefix) or hex ("0x" prefix). Values
// past 32 bits are capped at 2^32: they are refused by every caller alike.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
    // An empty part is refused, so "1..2" fails. A lone "0" stays decimal.
    if (s.empty()) return std::nullopt;
    unsigned radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        // "0x" with no digits leaves s empty, skips the loop and yields 0.
        radix = 16;
    } else if (s.size() >= 2 && s[0] == '0') {
        s.remove_prefix(1);
        // A leading zero means octal, so "010" is 8 and "08" is refused at the '8'.
        radix = 8;
    }
    std::uint64_t value = 0;
    for (const char c : s) {
        const bool ok = radix == 16 ? is_hex(c) : (is_digit(c) && static_cast<unsigned>(c - '0') < radix);
        if (!ok) return std::nullopt;
        // hex_value also gives the value of decimal and octal digits, because is_digit is tested
        // first inside it.
        value = value * radix + static_cast<unsigned>(hex_value(c));
        // Once capped, the next step is at most 2^32 * 16 + 15, far below the uint64_t limit, so
        // long digit strings cannot wrap.
        if (value > 0xFFFFFFFFULL) value = 0x100000000ULL;
    }
    return value;
}

// Whether the last label (ignoring one trailing dot) makes the host an IPv4 address.
bool ends_in_number(std::string_view s) {
    // Decides whether a domain must be parsed as IPv4. For example, "a.0x1" and "example.123." say
    // yes, while "a.b" and "1.2.x" say no.
    if (s.empty()) return false;
    if (s.back() == '.') s.remove_suffix(1);
    const auto dot = s.rfind('.');
    const std::string_view last = dot == npos ? s : s.substr(dot + 1);
    // An all-digit label counts even when it is too large; parse_ipv4 then refuses it, and the
    // host fails as an invalid IPv4 address instead of being taken as a name.
    if (!last.empty() && last.find_first_not_of("0123456789") == npos) return true;
    return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view s) {
    // One trailing dot is allowed, as in "1.2.3.4.".
    if (!s.empty() && s.back() == '.') s.remove_suffix(1);
    std::array<std::uint64_t, 4> numbers{};
    std::size_t count = 0;
    for (std::size_t start = 0;;) {
        const auto dot = s.find('.', start);
        // Checked before parsing, so a fifth part fails the address however it is written.
        if (count == 4) return std::nullopt;
        const auto number = parse_ipv4_number(s.substr(start, dot == npos ? npos : dot - start));
        if (!number) return std::nullopt;
        numbers[count++] = *number;
        if (dot == npos) break;
        start = dot + 1;
    }
    // Every part but the last names one byte.
    for (std::size_t i = 0; i + 1 < count; ++i)
        if (numbers[i] > 255) return std::nullopt;
    // The last part fills the bytes the others left: with one part it may reach 2^32 - 1, and with
    // four parts only 255.
    if (numbers[count - 1] >= (std::uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
    std::uint64_t address = numbers[count - 1];
    // For example, "192.168.1" gives numbers 192, 168 and 1 with count 3. The last must be below
    // 2^16, and the address is 1 + (192 << 24) + (168 << 16), serialised as 192.168.0.1.
    for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
    char text[16];
    char* end = text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        end = std::to_chars(end, text + sizeof text, (address >> shift) & 0xFF).ptr;
        if (shift != 0) *end++ = '.';
    }
    return std::string(text, end);
}

// ---- IPv6 ---------------------------------------------------------------------------

using Ipv6 = std::array<std::uint16_t, 8>;

// Fills pieces left to right. compress records the piece index where "::" stood, and at the end
// the pieces written after it are moved to the tail. The input has no brackets.
std::optional<Ipv6> parse_ipv6(std::string_view in) {
    Ipv6 address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    const auto at = [&](std::size_t i) -> int {
        return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof;
    };

    // A leading ':' must be part of "::"; a single one fails.
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        compress = ++piece;
    }
    while (at(p) != kEof) {
        // A ninth piece fails.
        if (piece == 8) return std::nullopt;
        // The ':' after a piece was already consumed with that piece, so meeting ':' at the start
        // of a piece means "::". A second "::" fails.
        if (at(p) == ':') {
            if (compress) return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        // At most four hex digits are read; a fifth is then neither ':', '.' nor the end, and
        // fails below.
        while (length < 4 && is_hex(at(p))) {
            value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            // An embedded IPv4 address fills the last two pieces.
            if (length == 0) return std::nullopt;
            // The digits just read belong to a dotted IPv4 tail, so they are read again as
            // decimal.
            p -= length;
            // The IPv4 tail needs two free pieces, so it may start at piece 6 at the latest.
            if (piece > 6) return std::nullopt;
            int numbers_seen = 0;
            while (at(p) != kEof) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(p) != '.' || numbers_seen >= 4) return std::nullopt;
                    ++p;
                }
                if (!is_digit(at(p))) return std::nullopt;
                while (is_digit(at(p))) {
                    const int number = at(p) - '0';
                    // A number may not have a leading zero: "0" is accepted, but "01" fails.
                    if (ipv4_piece == -1)
                        ipv4_piece = number;
                    else if (ipv4_piece == 0)
                        return std::nullopt;
                    else
                        ipv4_piece = ipv4_piece * 10 + number;
                    if (ipv4_piece > 255) return std::nullopt;
                    ++p;
                }
                // Each pair of numbers fills one 16-bit piece: 1.2 becomes 0x0102.
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        }
        if (at(p) == ':') {
            ++p;
            // A trailing single ':' fails, as in "1:".
            if (at(p) == kEof) return std::nullopt;
        } else if (at(p) != kEof) {
            return std::nullopt;
        }
        address[piece++] = static_cast<std::uint16_t>(value);
    }
    // For "1::2", piece ends at 2 with compress 1. The one piece after "::" is swapped into slot
    // 7, giving 1:0:0:0:0:0:0:2.
    if (compress) {
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

// Writes lower-case hex without leading zeros, in brackets. For example, 2001:db8:0:0:1:0:0:1
// becomes "[2001:db8::1:0:0:1]": the first of two equally long runs wins.
std::string serialize_ipv6(const Ipv6& address) {
    // The first longest run of two or more zero pieces is written as "::".
    std::size_t best = 8;
    // Starting at length 1 means a single zero piece is never compressed, because a run must be
    // longer than best_length to win.
    std::size_t best_length = 1;
    for (std::size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best_length) {
            best = i;
            best_length = j - i;
        }
        i = j;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "[";
    for (std::size_t i = 0; i < 8; ++i) {
        if (i == best) {
            // The piece before the run already wrote its ':', so only one more is added; at index
            // 0 both are written.
            out += i == 0 ? "::" : ":";
            i += best_length - 1;
            continue;
        }
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const int digit = (address[i] >> shift) & 0xF;
            // Leading zero digits are skipped, but the last nibble is always written, so a zero
            // piece prints "0".
            if (digit == 0 && !started && shift != 0) continue;
            started = true;
            out += kHex[digit];
        }
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

// ---- IDNA ---------------------------------------------------------------------------

// Errors of UTS #46 that the URL Standard turns off (CheckHyphens and VerifyDnsLength are
// false for it): hyphen placement, empty labels and DNS length limits.
constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                             UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                             UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// ICU's UTS #46 processor as the URL Standard configures it: non-transitional, with the bidi
// and joiner checks, without the STD3 ASCII rules. It is immutable and safe to share between
// threads; null only if ICU cannot load its data.
const UIDNA* uts46() {
    // A function-local static, so the processor is opened once on the first call and closed at
    // program exit.
    static const struct Processor {
        UIDNA* idna = nullptr;
        Processor() {
            UErrorCode status = U_ZERO_ERROR;
            idna = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status);
            if (U_FAILURE(status)) idna = nullptr;
        }
        ~Processor() { uidna_close(idna); }
    } processor;
    return processor.idna;
}

// UTS #46 ToASCII of a whole UTF-8 domain, so that the bidi rule sees every label of it.
std::optional<std::string> uts46_to_ascii(std::string_view domain) {
    const UIDNA* idna = uts46();
    // ICU takes int32_t lengths, so longer domains are refused here.
    if (idna == nullptr || domain.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        return std::nullopt;
    // Punycode is rarely longer than twice its UTF-8 input; a longer result is asked for again.
    std::string out(domain.size() * 2 + 16, '\0');
    for (;;) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        const std::int32_t length =
            uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<std::int32_t>(domain.size()), out.data(),
                                   static_cast<std::int32_t>(out.size()), &info, &status);
        // On overflow, ICU returns the length it needs; the buffer is resized to that length and
        // the call is repeated.
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.resize(static_cast<std::size_t>(length));
            continue;
        }
        // Any error bit outside the ignored set refuses the domain, even when ICU returned
        // success.
        if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0) return std::nullopt;
        out.resize(static_cast<std::size_t>(length));
        return out;
    }
}

// Domain to ASCII for a valid UTF-8 domain.
std::expected<std::string, Failure> to_ascii(std::string_view domain) {
    // An empty domain is refused before the ASCII fast path, which would accept it.
    if (domain.empty()) return std::unexpected(Failure::EmptyHost);
    // ICU is skipped for pure ASCII, and only lower-casing and the forbidden-character check
    // apply.
    if (is_ascii(domain)) {
        // An all-ASCII name (xn-- labels included) only has its case folded.
        std::string result;
        append_lower(result, domain);
        if (has_forbidden_domain_char(result)) return std::unexpected(Failure::InvalidDomainCharacter);
        return result;
    }
    // Forbidden characters are ASCII, which UTS #46 leaves alone apart from case, so they
    // are refused before mapping; '<' and '>' wait, since a following U+0338 turns them
    // into the valid "≮" and "≯".
    for (const char c : domain)
        if (c != '<' && c != '>' && is_forbidden_domain_char(static_cast<unsigned char>(c)))
            return std::unexpected(Failure::InvalidDomainCharacter);
    auto result = uts46_to_ascii(domain);
    // An empty mapping result is refused too; for example, a domain made only of characters that
    // mapping removes gives an empty result.
    if (!result || result->empty()) return std::unexpected(Failure::InvalidDomainName);
    // Mapping can produce forbidden characters (a full-width colon becomes ':').
    if (has_forbidden_domain_char(*result)) return std::unexpected(Failure::InvalidDomainCharacter);
    return std::move(*result);
}

// ---- schemes and paths --------------------------------------------------------------

bool is_special_scheme(std::string_view scheme) {
    // Special schemes take the host parsing, backslash and path rules that the parser switches on
    // with special_.
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

// "file" and non-special schemes have no default port, so any port written with them is kept.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool is_windows_drive_letter(std::string_view s) {
    // Accepts "C:" and the legacy "C|".
    return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool starts_with_windows_drive_letter(std::string_view s) {
    // A drive letter starts the string only if it is the whole string or is followed by a path,
    // query or fragment delimiter. "C:x" therefore does not start with one.
    return s.size() >= 2 && is_windows_drive_letter(s.substr(0, 2)) &&
           (s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#');
}

// Whether the first segment of a serialised list path is a drive letter such as "C:".
bool first_segment_is_normalized_drive_letter(std::string_view path) {
    // Index 0 is the leading '/' of a serialised list path and is not tested. For example, "/C:"
    // and "/C:/x" match, while "/C:x" does not.
    return path.size() >= 3 && is_alpha(path[1]) && path[2] == ':' && (path.size() == 3 || path[3] == '/');
}

bool is_single_dot(std::string_view s) {
    // Also accepts "%2e" and "%2E".
    return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && (s[2] | 0x20) == 'e');
}

bool is_double_dot(std::string_view s) {
    // Accepts "..", ".%2e", "%2e." and "%2e%2e", with 'e' in either case.
    if (s == "..") return true;
    if (s.size() == 4)
        return (s[0] == '.' && is_single_dot(s.substr(1))) || (s[3] == '.' && is_single_dot(s.substr(0, 3)));
    return s.size() == 6 && is_single_dot(s.substr(0, 3)) && is_single_dot(s.substr(3));
}

std::string_view trim_c0_and_space(std::string_view s) {
    while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
    while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20) s.remove_suffix(1);
    return s;
}

bool is_tab_or_newline(char c) { return c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// ---- the state machine --------------------------------------------------------------

class Parser {
public:
    // in_ is a view, so the input text must outlive run(). base_ may be null.
    Parser(std::string_view input, const Url* base) : in_(input), base_(base) {}

    std::expected<Url, Failure> run();

private:
    // The states of the URL Standard's basic parser, without those for state overrides.
    enum class State {
        SchemeStart,
        Scheme,
        NoScheme,
        SpecialRelativeOrAuthority,
        PathOrAuthority,
        Relative,
        RelativeSlash,
        SpecialAuthoritySlashes,
        SpecialAuthorityIgnoreSlashes,
        Authority,
        Host,
        Port,
        File,
        FileSlash,
        FileHost,
        PathStart,
        Path,
        OpaquePath,
        Query,
        Fragment,
    };

    int at(std::ptrdiff_t i) const {
        // Any index before 0 or past the end reads as kEof. This lets run() restart at p = -1 and
        // lets every state see the end of input once.
        return i >= 0 && i < size() ? static_cast<unsigned char>(in_[static_cast<std::size_t>(i)]) : kEof;
    }
    std::ptrdiff_t size() const { return static_cast<std::ptrdiff_t>(in_.size()); }
    std::string_view slice(std::ptrdiff_t from, std::ptrdiff_t to) const {
        return in_.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
    }
    std::string_view rest(std::ptrdiff_t from) const { return in_.substr(static_cast<std::size_t>(from)); }
    // '\' ends segments only when special_ is set.
    std::uint8_t segment_end_class() const { return special_ ? kEndsSpecialSegment : kEndsSegment; }
    // Whether c ends a path segment or a host: '/', '?', '#', and '\' in special URLs.
    bool is_segment_end(int c) const {
        return c != kEof && (kCharClass[static_cast<unsigned char>(c)] & segment_end_class()) != 0;
    }
    // The position of the first segment end at or after `from`, or the end of the input.
    std::ptrdiff_t find_segment_end(std::ptrdiff_t from) const {
        const std::uint8_t mask = segment_end_class();
        auto i = static_cast<std::size_t>(from);
        while (i < in_.size() && (kCharClass[static_cast<unsigned char>(in_[i])] & mask) == 0) ++i;
        return static_cast<std::ptrdiff_t>(i);
    }

    std::expected<std::string, Failure> parse_host(std::string_view input) const;
    void shorten_path();
    void copy_authority_from_base();

    // The view being parsed.
    std::string_view in_;
    const Url* base_;
    // Filled field by field as states complete; returned by run().
    Url url_;
    // Whether the scheme currently in url_ is special. It is set wherever the scheme is assigned,
    // because delimiters and host rules depend on it.
    bool special_ = false;
};

// Dispatches on form: brackets mean IPv6. Otherwise, a non-special scheme gets an opaque host; a
// special scheme gets a domain, or IPv4 when its last label is numeric.
std::expected<std::string, Failure> Parser::parse_host(std::string_view input) const {
    if (input.starts_with('[')) {
        // The size test guards the slice below against a lone "[" that also ends with ']'.
        if (!input.ends_with(']') || input.size() < 2) return std::unexpected(Failure::InvalidIpv6);
        const auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return std::unexpected(Failure::InvalidIpv6);
        return serialize_ipv6(*address);
    }
    if (!special_) {
        // Opaque host: refused characters aside, kept as written with controls and
        // non-ASCII percent-encoded.
        for (const char c : input)
            if (is_forbidden_host_char(static_cast<unsigned char>(c)))
                return std::unexpected(Failure::InvalidDomainCharacter);
        std::string host;
        percent_encode(host, input, kC0ControlSet);
        return host;
    }
    std::string decoded;
    std::string_view domain = input;
    // Percent-decoding happens only when a '%' is present, so the usual host is passed through as
    // a view without a copy.
    if (input.find('%') != npos) {
        decoded = percent_decode(input);
        // Decoded bytes can be ill-formed; each bad sequence becomes U+FFFD, which the domain
        // mapping then refuses or maps.
        if (!text::is_valid_utf8(decoded)) decoded = text::utf8_lossy(decoded);
        domain = decoded;
    }
    auto ascii = to_ascii(domain);
    if (!ascii) return ascii;
    // The number test runs after mapping, so case has been folded. For example, "0X7F.1" becomes
    // "0x7f.1": numbers 127 and 1, giving (127 << 24) + 1, serialised as 127.0.0.1.
    if (ends_in_number(*ascii)) {
        const auto address = parse_ipv4(*ascii);
        if (!address) return std::unexpected(Failure::InvalidIpv4);
        return serialize_ipv4(*address);
    }
    return ascii;
}

// Drops the last segment: "/a/b" becomes "/a", and "/a" becomes empty. A path without '/' is left
// unchanged.
void Parser::shorten_path() {
    std::string& path = url_.path_;
    // A file URL's drive letter is never removed by "..".
    if (url_.scheme_ == "file" && path.size() == 3 && first_segment_is_normalized_drive_letter(path)) return;
    const auto slash = path.rfind('/');
    if (slash != npos) path.erase(slash);
}

void Parser::copy_authority_from_base() {
    // Called only when base_ is non-null; the relative and file-slash states reach it only after
    // that check.
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
}

std::expected<Url, Failure> Parser::run() {
    // Each pass handles the byte at p, then advances p by one until p reaches n; the state at p ==
    // n sees kEof. A state that needs the next state to see the same byte decrements p first, and
    // a state that consumed a run sets p to the run's end.
    const std::ptrdiff_t n = size();
    std::ptrdiff_t p = 0;
    State state = State::SchemeStart;
    // Scheme text while scanning it; later the path segment being built.
    std::string buffer;

    for (;;) {
        const int c = at(p);
        switch (state) {
            case State::SchemeStart:
                if (is_alpha(c)) {
                    // Scheme text is stored lower-cased, so "HTTP:" and "http:" give the same
                    // scheme.
                    buffer += to_lower(c);
                    state = State::Scheme;
                } else {
                    state = State::NoScheme;
                    // p becomes -1 and the loop's increment brings it back to 0, so NoScheme sees
                    // the first byte.
                    --p;
                }
                break;

            case State::Scheme:
                if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
                    buffer += to_lower(c);
                } else if (c == ':') {
                    url_.scheme_ = buffer;
                    buffer.clear();
                    // special_ is fixed here because every later state depends on it.
                    special_ = is_special_scheme(url_.scheme_);
                    if (url_.scheme_ == "file") {
                        state = State::File;
                    } else if (special_ && base_ != nullptr && base_->scheme_ == url_.scheme_) {
                        state = State::SpecialRelativeOrAuthority;
                    } else if (special_) {
                        state = State::SpecialAuthoritySlashes;
                    } else if (at(p + 1) == '/') {
                        state = State::PathOrAuthority;
                        ++p;
                    } else {
                        // Anything after "scheme:" without a '/' is an opaque path, as in
                        // "mailto:x".
                        url_.opaque_path_ = true;
                        state = State::OpaquePath;
                    }
                } else {
                    // Not a scheme after all: start over without one.
                    buffer.clear();
                    state = State::NoScheme;
                    // The whole input is read again from its start, with the loop's increment
                    // turning -1 into 0.
                    p = -1;
                }
                break;

            case State::NoScheme:
                // Without a scheme, a base is needed. A base with an opaque path can only take a
                // fragment-only input such as "#x".
                if (base_ == nullptr || (base_->opaque_path_ && c != '#'))
                    return std::unexpected(Failure::RelativeWithoutBase);
                // The '#' at p is skipped by the loop's increment, so Fragment starts after it.
                if (base_->opaque_path_) {
                    url_.scheme_ = base_->scheme_;
                    special_ = is_special_scheme(url_.scheme_);
                    url_.path_ = base_->path_;
                    url_.opaque_path_ = true;
                    url_.query_ = base_->query_;
                    url_.fragment_.emplace();
                    state = State::Fragment;
                } else {
                    state = base_->scheme_ == "file" ? State::File : State::Relative;
                    --p;
                }
                break;

            case State::SpecialRelativeOrAuthority:
                // Only "//" starts an authority here; "/x" stays relative to the same-scheme base.
                if (c == '/' && at(p + 1) == '/') {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    ++p;
                } else {
                    state = State::Relative;
                    --p;
                }
                break;

            case State::PathOrAuthority:
                if (c == '/') {
                    state = State::Authority;
                } else {
                    // Path starts at the byte after the one '/', and the Path state itself writes
                    // the leading '/'.
                    state = State::Path;
                    --p;
                }
                break;

            case State::Relative:
                // A relative input always keeps the base's scheme.
                url_.scheme_ = base_->scheme_;
                special_ = is_special_scheme(url_.scheme_);
                if (c == '/' || (special_ && c == '\\')) {
                    state = State::RelativeSlash;
                } else {
                    // At the end of input, this copies the base without its fragment, so ""
                    // resolves to the base URL minus its fragment.
                    copy_authority_from_base();
                    url_.path_ = base_->path_;
                    url_.query_ = base_->query_;
                    if (c == '?') {
                        url_.query_.emplace();
                        state = State::Query;
                    } else if (c == '#') {
                        url_.fragment_.emplace();
                        state = State::Fragment;
                    } else if (c != kEof) {
                        // A path reference replaces the base's last segment: base path "/b/c" with
                        // input "d" shortens to "/b", and Path appends "/d".
                        url_.query_.reset();
                        shorten_path();
                        state = State::Path;
                        --p;
                    }
                }
                break;

            case State::RelativeSlash:
                if (special_ && (c == '/' || c == '\\')) {
                    state = State::SpecialAuthorityIgnoreSlashes;
                } else if (c == '/') {
                    state = State::Authority;
                } else {
                    // "/x" keeps the base's authority, but not its path: path_ is still empty, so
                    // the result is "/x".
                    copy_authority_from_base();
                    state = State::Path;
                    --p;
                }
                break;

            case State::SpecialAuthoritySlashes:
                state = State::SpecialAuthorityIgnoreSlashes;
                // When "//" is present, p skips the first slash here and the second with the
                // loop's increment. Otherwise p steps back so nothing is lost. Either way, the
                // next state skips any further slashes.
                if (c == '/' && at(p + 1) == '/')
                    ++p;
                else
                    --p;
                break;

            case State::SpecialAuthorityIgnoreSlashes:
                if (c != '/' && c != '\\') {
                    state = State::Authority;
                    --p;
                }
                break;

            case State::Authority: {
                // The authority ends at the first '/', '?', '#' (or '\'); everything before
                // its last '@' is user info, split at the first ':'. Earlier '@' and later
                // ':' belong to the names and are percent-encoded with them.
                const std::ptrdiff_t end = find_segment_end(p);
                // rfind takes the last '@'. For example, "a@b@c" gives the user "a%40b" and the
                // host "c", because '@' is in the userinfo set.
                const auto at_sign = slice(p, end).rfind('@');
                if (at_sign != npos) {
                    const std::string_view userinfo = slice(p, end).substr(0, at_sign);
                    const auto colon = userinfo.find(':');
                    percent_encode(url_.username_, userinfo.substr(0, colon), kUserinfoSet);
                    if (colon != npos)
                        percent_encode(url_.password_, userinfo.substr(colon + 1), kUserinfoSet);
                    p += static_cast<std::ptrdiff_t>(at_sign) + 1;
                    if (p == end) return std::unexpected(Failure::EmptyHost);
                }
                state = State::Host;
                // With an '@', p now rests on it, so after the increment Host starts right after
                // it.
                --p;
                break;
            }

            case State::Host: {
                // The host ends at a ':' outside brackets (a port follows) or where a
                // segment ends.
                const std::uint8_t stop = segment_end_class() | kHostSyntax;
                std::ptrdiff_t end = p;
                bool inside_brackets = false;
                for (; end < n; ++end) {
                    const int d = at(end);
                    if ((kCharClass[static_cast<unsigned char>(d)] & stop) == 0) continue;
                    if (d == '[') inside_brackets = true;
                    if (d == ']') inside_brackets = false;
                    // A ':' inside brackets belongs to an IPv6 address. Only a ':' outside them,
                    // or a segment end, stops the host.
                    if ((d == ':' && !inside_brackets) || is_segment_end(d)) break;
                }
                const bool port_follows = at(end) == ':';
                const std::string_view raw = slice(p, end);
                if (raw.empty() && (port_follows || special_)) return std::unexpected(Failure::EmptyHost);
                auto host = parse_host(raw);
                if (!host) return std::unexpected(host.error());
                url_.host_ = std::move(*host);
                if (port_follows) {
                    state = State::Port;
                    // p rests on the ':', so Port starts after it.
                    p = end;
                } else {
                    state = State::PathStart;
                    // End - 1 makes PathStart see the delimiter that ended the host, or kEof.
                    p = end - 1;
                }
                break;
            }

            case State::Port: {
                std::ptrdiff_t end = p;
                std::uint32_t port = 0;
                for (; end < n && is_digit(at(end)); ++end) {
                    port = port * 10 + static_cast<std::uint32_t>(at(end) - '0');
                    // The value is checked after each digit, so it never grows far past 65535,
                    // however many digits follow.
                    if (port > 65535) return std::unexpected(Failure::InvalidPort);
                }
                if (end < n && !is_segment_end(at(end))) return std::unexpected(Failure::InvalidPort);
                if (end > p && default_port(url_.scheme_) != port)
                    url_.port_ = static_cast<std::uint16_t>(port);
                state = State::PathStart;
                p = end - 1;
                break;
            }

            case State::File:
                url_.scheme_ = "file";
                special_ = true;
                // A file URL always has a host, empty by default.
                url_.host_.emplace();
                if (c == '/' || c == '\\') {
                    state = State::FileSlash;
                } else if (base_ != nullptr && base_->scheme_ == "file") {
                    // Resolving against a file base keeps its host, path and query.
                    url_.host_ = base_->host_;
                    url_.path_ = base_->path_;
                    url_.query_ = base_->query_;
                    if (c == '?') {
                        url_.query_.emplace();
                        state = State::Query;
                    } else if (c == '#') {
                        url_.fragment_.emplace();
                        state = State::Fragment;
                    } else if (c != kEof) {
                        url_.query_.reset();
                        // An input beginning with a drive letter replaces the base path entirely
                        // instead of resolving next to it.
                        if (starts_with_windows_drive_letter(rest(p)))
                            url_.path_.clear();
                        else
                            shorten_path();
                        state = State::Path;
                        --p;
                    }
                } else {
                    state = State::Path;
                    --p;
                }
                break;

            case State::FileSlash:
                if (c == '/' || c == '\\') {
                    state = State::FileHost;
                } else {
                    if (base_ != nullptr && base_->scheme_ == "file") {
                        url_.host_ = base_->host_;
                        const std::string& base_path = base_->path_;
                        if (!starts_with_windows_drive_letter(rest(p)) &&
                            first_segment_is_normalized_drive_letter(base_path))
                            url_.path_.append(base_path, 0, 3);
                    }
                    state = State::Path;
                    --p;
                }
                break;

            case State::FileHost: {
                const std::ptrdiff_t end = find_segment_end(p);
                const std::string_view raw = slice(p, end);
                if (is_windows_drive_letter(raw)) {
                    // "file://C:/" has no host: the drive letter starts the path.
                    buffer.assign(raw);
                    state = State::Path;
                } else if (raw.empty()) {
                    url_.host_.emplace();
                    state = State::PathStart;
                } else {
                    auto host = parse_host(raw);
                    if (!host) return std::unexpected(host.error());
                    // "localhost" is written as an empty host in file URLs.
                    if (*host == "localhost") host->clear();
                    url_.host_ = std::move(*host);
                    state = State::PathStart;
                }
                p = end - 1;
                break;
            }

            case State::PathStart:
                // Special paths always start with '/'. A missing one is supplied, because the p--
                // leaves the byte for Path, which writes '/' itself.
                if (special_) {
                    state = State::Path;
                    if (c != '/' && c != '\\') --p;
                } else if (c == '?') {
                    url_.query_.emplace();
                    state = State::Query;
                } else if (c == '#') {
                    url_.fragment_.emplace();
                    state = State::Fragment;
                } else if (c != kEof) {
                    state = State::Path;
                    if (c != '/') --p;
                }
                break;

            case State::Path: {
                // Reads one segment up to its delimiter; the loop's increment then steps over that
                // delimiter. A delimiter at the very end leads to one more pass at kEof, which
                // appends the empty last segment of paths like "/b/".
                const std::ptrdiff_t end = find_segment_end(p);
                percent_encode(buffer, slice(p, end), kPathSet);
                p = end;
                const int d = at(p);
                const bool slash = d == '/' || (special_ && d == '\\');
                // For example, "/a/b/.." shortens to "/a", and without a following slash appends
                // '/', giving "/a/". ".." followed by '/' leaves the slash to the next segment.
                if (is_double_dot(buffer)) {
                    shorten_path();
                    if (!slash) url_.path_ += '/';
                } else if (is_single_dot(buffer)) {
                    if (!slash) url_.path_ += '/';
                } else {
                    if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer))
                        buffer[1] = ':';
                    url_.path_ += '/';
                    url_.path_ += buffer;
                }
                buffer.clear();
                if (d == '?') {
                    url_.query_.emplace();
                    state = State::Query;
                } else if (d == '#') {
                    url_.fragment_.emplace();
                    state = State::Fragment;
                }
                break;
            }

            case State::OpaquePath: {
                std::ptrdiff_t end = p;
                while (end < n && at(end) != '?' && at(end) != '#') ++end;
                std::string_view text = slice(p, end);
                // A space right before '?' or '#' is encoded, so that the serialisation does
                // not end the path in a space that a re-parse would treat differently.
                const bool encode_last_space = end < n && text.ends_with(' ');
                if (encode_last_space) text.remove_suffix(1);
                // Opaque paths encode only controls and non-ASCII bytes.
                percent_encode(url_.path_, text, kC0ControlSet);
                if (encode_last_space) url_.path_ += "%20";
                p = end;
                if (at(p) == '?') {
                    url_.query_.emplace();
                    state = State::Query;
                } else if (at(p) == '#') {
                    url_.fragment_.emplace();
                    state = State::Fragment;
                }
                break;
            }

            case State::Query: {
                // The query runs to the first '#'. Special schemes also encode '\''.
                const auto hash = in_.find('#', static_cast<std::size_t>(p));
                const std::ptrdiff_t end = hash == npos ? n : static_cast<std::ptrdiff_t>(hash);
                percent_encode(*url_.query_, slice(p, end), special_ ? kSpecialQuerySet : kQuerySet);
                p = end;
                if (p < n) {
                    url_.fragment_.emplace();
                    state = State::Fragment;
                }
                break;
            }

            case State::Fragment:
                // The fragment takes the rest of the input, and p = n ends the loop.
                percent_encode(*url_.fragment_, rest(p), kFragmentSet);
                p = n;
                break;
        }

        // Reaching the end after a state ran ends the parse; kEof has already been seen when p
        // equals n.
        if (p >= n) break;
        ++p;
    }
    return std::move(url_);
}

// ---- Url ----------------------------------------------------------------------------

bool Url::is_special() const { return is_special_scheme(scheme_); }

// Writes scheme, then "//" and the authority when a host exists, then path, query and fragment.
// exclude_fragment drops only the "#..." part.
std::string Url::serialize(bool exclude_fragment) const {
    std::string out;
    out.reserve(scheme_.size() + username_.size() + password_.size() + (host_ ? host_->size() : 0) +
                path_.size() + (query_ ? query_->size() : 0) + (fragment_ ? fragment_->size() : 0) + 16);
    out += scheme_;
    out += ':';
    if (host_) {
        out += "//";
        // "@" is written only when a username or password exists; a password alone gives ":pw@".
        if (!username_.empty() || !password_.empty()) {
            out += username_;
            if (!password_.empty()) {
                out += ':';
                out += password_;
            }
            out += '@';
        }
        out += *host_;
        if (port_) {
            out += ':';
            out += std::to_string(*port_);
        }
    } else if (!opaque_path_ && path_.starts_with("//")) {
        // Without "/." the empty first segment would read back as an authority.
        out += "/.";
    }
    out += path_;
    if (query_) {
        out += '?';
        out += *query_;
    }
    if (!exclude_fragment && fragment_) {
        out += '#';
        out += *fragment_;
    }
    return out;
}

std::string Url::origin() const {
    if (scheme_ == "blob") {
        // A blob URL's path is parsed as a URL of its own. Only an http or https inner URL lends
        // its origin; anything else gives "null".
        const auto inner = parse(path_);
        if (inner && (inner->scheme() == "http" || inner->scheme() == "https")) return inner->origin();
        return "null";
    }
    // Non-special schemes, file URLs and URLs without a host all have the opaque origin "null".
    if (!is_special() || scheme_ == "file" || !host_) return "null";
    std::string out = scheme_ + "://" + *host_;
    if (port_) out += ":" + std::to_string(*port_);
    return out;
}

std::expected<Url, std::string> parse(std::string_view input, const Url* base) {
    // Lengths past 32 bits are refused before any scan.
    if (input.size() > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(describe(Failure::TooLong));
    input = trim_c0_and_space(input);
    // Tabs and newlines are dropped anywhere and ill-formed UTF-8 is replaced; both are
    // rare, so the common input is scanned in place without a copy.
    std::string cleaned;
    // Tab, LF and CR are all at or below '\r', and any byte at or above 0x80 may be ill-formed. If
    // no byte is either, both clean-up passes are skipped.
    bool maybe_unclean = false;  // a control character at or below '\r', or a non-ASCII byte
    for (const char c : input) {
        const auto byte = static_cast<unsigned char>(c);
        maybe_unclean |= (byte <= '\r') | (byte >= 0x80);
    }
    if (maybe_unclean) {
        // Removal comes before the UTF-8 repair, so a tab between the bytes of one character does
        // not produce two replacement characters.
        if (input.find_first_of("\t\n\r") != npos) {
            cleaned.reserve(input.size());
            for (const char c : input)
                if (!is_tab_or_newline(c)) cleaned += c;
            input = cleaned;
        }
        if (!text::is_valid_utf8(input)) {
            cleaned = text::utf8_lossy(input);
            input = cleaned;
        }
    }
    auto url = Parser(input, base).run();
    if (!url) return std::unexpected(describe(url.error()));
    return std::move(*url);
}

std::expected<std::string, std::string> domain_to_ascii(std::string_view domain) {
    // Ill-formed input is repaired first, each bad sequence becoming U+FFFD, and then mapped as a
    // domain.
    auto ascii = text::is_valid_utf8(domain) ? to_ascii(domain) : to_ascii(text::utf8_lossy(domain));
    if (!ascii) return std::unexpected(describe(ascii.error()));
    return std::move(*ascii);
}

}  // namespace vantrel::url
