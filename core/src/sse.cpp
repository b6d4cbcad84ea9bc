#include "sse.hpp"

#include <cstdint>
#include <cstring>
#include <utility>

namespace vantrel::sse {
namespace {

// One step of a UTF-8 decoder over bytes that may be ill-formed.
struct Utf8Step {
    std::size_t length;  // bytes consumed
    bool valid;          // false: these bytes are the maximal subpart of an ill-formed sequence
};

// Reads the sequence at p (left > 0 bytes available). An ill-formed sequence consumes its
// maximal subpart: the lead byte plus the continuation bytes that were still acceptable, so
// the byte that broke the sequence is read again as the start of the next one. This gives
// the same U+FFFD count as a browser's TextDecoder. Inline: it runs once per non-ASCII
// character of every block.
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

bool is_ascii_word(const unsigned char* p) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return (word & 0x8080808080808080ULL) == 0;
}

// Length of the longest well-formed UTF-8 prefix of bytes.
std::size_t valid_utf8_prefix(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        if (p[i] < 0x80) {
            // Most of a stream is ASCII (field names, JSON punctuation): skip it a word at a time.
            while (i + 8 <= n && is_ascii_word(p + i)) i += 8;
            while (i < n && p[i] < 0x80) ++i;
            continue;
        }
        const Utf8Step step = next_utf8_step(p + i, n - i);
        if (!step.valid) return i;
        i += step.length;
    }
    return n;
}

// Copies bytes with each ill-formed sequence replaced by U+FFFD; `valid` bytes at the front
// are already known to be well-formed.
std::string replace_invalid_utf8(std::string_view bytes, std::size_t valid) {
    std::string text;
    text.reserve(bytes.size() + 16);
    while (true) {
        text.append(bytes.substr(0, valid));
        bytes.remove_prefix(valid);
        if (bytes.empty()) return text;
        const auto step = next_utf8_step(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        text.append("\xEF\xBF\xBD");
        bytes.remove_prefix(step.length);
        valid = valid_utf8_prefix(bytes);
    }
}

// Decodes one whole well-formed sequence.
char32_t code_point(std::string_view sequence) {
    auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(sequence[i])); };
    switch (sequence.size()) {
    case 1:
        return byte(0);
    case 2:
        return (byte(0) & 0x1F) << 6 | (byte(1) & 0x3F);
    case 3:
        return (byte(0) & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F);
    default:
        return (byte(0) & 0x07) << 18 | (byte(1) & 0x3F) << 12 | (byte(2) & 0x3F) << 6 | (byte(3) & 0x3F);
    }
}

std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    return 4;
}

// Unicode's White_Space property.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

bool is_ascii_white_space(unsigned char c) { return (c >= 0x09 && c <= 0x0D) || c == 0x20; }

// Trims white space at both ends of well-formed UTF-8 text.
std::string_view trim_white_space(std::string_view text) {
    while (!text.empty()) {
        const auto lead = static_cast<unsigned char>(text.front());
        if (lead < 0x80) {
            if (!is_ascii_white_space(lead)) break;
            text.remove_prefix(1);
            continue;
        }
        const std::size_t length = sequence_length(lead);
        if (!is_white_space(code_point(text.substr(0, length)))) break;
        text.remove_prefix(length);
    }
    while (!text.empty()) {
        const auto last = static_cast<unsigned char>(text.back());
        if (last < 0x80) {
            if (!is_ascii_white_space(last)) break;
            text.remove_suffix(1);
            continue;
        }
        std::size_t start = text.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        if (!is_white_space(code_point(text.substr(start)))) break;
        text.remove_suffix(text.size() - start);
    }
    return text;
}

// Parses the lines of one block of well-formed UTF-8 text.
std::optional<SseEvent> parse_block_text(std::string_view text) {
    SseEvent event{"message", {}};
    bool has_data = false;
    for (std::size_t pos = 0; pos <= text.size();) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        // Blank lines, ":" comments, other fields (id, retry, ...) and lines without a colon
        // carry nothing we use.
        if (line.starts_with("data:")) {
            line.remove_prefix(5);
            if (line.starts_with(' ')) line.remove_prefix(1);
            if (has_data) event.data += '\n';
            event.data += line;
            has_data = true;
        } else if (line.starts_with("event:")) {
            event.event = trim_white_space(line.substr(6));
        }
    }
    if (!has_data) return std::nullopt;
    return event;
}

// Index of the first "\n\n" in buffer at or after from, or npos.
std::size_t find_blank_line(std::string_view buffer, std::size_t from) {
    while (from + 1 < buffer.size()) {
        const void* found = std::memchr(buffer.data() + from, '\n', buffer.size() - 1 - from);
        if (found == nullptr) return std::string_view::npos;
        const auto at = static_cast<std::size_t>(static_cast<const char*>(found) - buffer.data());
        if (buffer[at + 1] == '\n') return at;
        from = at + 2;
    }
    return std::string_view::npos;
}

void append_without_cr(std::string& out, std::string_view chunk) {
    while (!chunk.empty()) {
        const void* cr = std::memchr(chunk.data(), '\r', chunk.size());
        if (cr == nullptr) {
            out.append(chunk);
            return;
        }
        const auto at = static_cast<std::size_t>(static_cast<const char*>(cr) - chunk.data());
        out.append(chunk.substr(0, at));
        chunk.remove_prefix(at + 1);
    }
}

}  // namespace

std::optional<SseEvent> parse_sse_block(std::string_view block) {
    const std::size_t valid = valid_utf8_prefix(block);
    if (valid == block.size()) return parse_block_text(block);
    return parse_block_text(replace_invalid_utf8(block, valid));
}

std::vector<SseEvent> SseDecoder::push(std::string_view chunk) {
    append_without_cr(buffer_, chunk);
    const std::string_view buffer = buffer_;
    std::vector<SseEvent> events;
    // Blocks are consumed by offset and the buffer compacted once at the end, so a chunk
    // holding many blocks costs no repeated shifting. The search resumes where the last push
    // stopped (one byte back: a "\n" that ended the last chunk may pair with one starting
    // this chunk), so a large block arriving in small pieces is scanned only once.
    std::size_t block_start = 0;
    std::size_t from = scanned_ > 0 ? scanned_ - 1 : 0;
    while (true) {
        const std::size_t blank = find_blank_line(buffer, from);
        if (blank == std::string_view::npos) break;
        if (auto event = parse_sse_block(buffer.substr(block_start, blank - block_start))) {
            events.push_back(std::move(*event));
        }
        block_start = blank + 2;
        from = block_start;
    }
    buffer_.erase(0, block_start);
    scanned_ = buffer_.size();
    return events;
}

std::optional<SseEvent> SseDecoder::finish() {
    const std::string rest = std::exchange(buffer_, {});
    scanned_ = 0;
    return parse_sse_block(rest);
}

}  // namespace vantrel::sse
