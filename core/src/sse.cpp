#include "vantrel/core/sse.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "vantrel/core/text.hpp"

namespace vantrel::sse {
namespace {

// The bytes themselves when they are well-formed UTF-8, else their repaired copy put in storage.
std::string_view well_formed(std::string_view bytes, std::string& storage) {
    if (text::is_valid_utf8(bytes)) return bytes;
    storage = text::utf8_lossy(bytes);
    return storage;
}

// Reads one line of a block (well-formed UTF-8, without its "\n") into event; has_data and
// has_name tell whether a "data:" or "event:" line came before. False, with nothing added,
// when the event's data would grow past data_limit.
bool read_line(std::string_view line, SseEvent& event, bool& has_data, bool& has_name,
               std::size_t data_limit = std::string::npos) {
    // Blank lines, ":" comments, other fields (id, retry, ...) and lines without a colon
    // carry nothing we use.
    if (line.starts_with("data:")) {
        line.remove_prefix(5);
        if (line.starts_with(' ')) line.remove_prefix(1);
        if (event.data.size() + (has_data ? 1 : 0) + line.size() > data_limit) return false;
        if (has_data) event.data += '\n';
        event.data += line;
        has_data = true;
    } else if (line.starts_with("event:")) {
        // The decoder reuses its events, and a stream mostly repeats one name: copy only a change.
        const std::string_view name = text::trim_white_space(line.substr(6));
        if (event.event != name) event.event.assign(name);
        has_name = true;
    }
    return true;
}

// Index of the first "\n" in text at or after from, or npos. The blank line that ends every
// block comes right after the line before it: looking for it first saves a search per block.
std::size_t find_newline(std::string_view text, std::size_t from) {
    if (from < text.size() && text[from] == '\n') return from;
    return text.find('\n', from);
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
    std::string repaired;
    block = well_formed(block, repaired);
    SseEvent event;
    bool has_data = false;
    bool has_name = false;
    for (std::size_t pos = 0; pos <= block.size();) {
        std::size_t end = block.find('\n', pos);
        if (end == std::string_view::npos) end = block.size();
        read_line(block.substr(pos, end - pos), event, has_data, has_name);
        pos = end + 1;
    }
    if (!has_data) return std::nullopt;
    if (!has_name) event.event = "message";
    return event;
}

bool SseDecoder::end_block() {
    const bool has_event = block_has_data_;
    if (has_event) {
        if (!block_has_name_) events_[block_].event.assign("message");
        if (++block_ == events_.size()) events_.emplace_back();
    }
    events_[block_].data.clear();
    block_has_data_ = false;
    block_has_name_ = false;
    return has_event;
}

std::span<const SseEvent> SseDecoder::push(std::string_view chunk) {
    if (overflowed_) return {};
    // The events handed out last time are done with: the unfinished block moves to the front.
    if (block_ > 0) {
        std::swap(events_[0], events_[block_]);
        block_ = 0;
    }
    // The line being received goes on with the chunk's first line: refused before it is taken
    // in when together they are too long (only counted when the chunk could make it so). Later
    // lines of the chunk are checked as they are read.
    if (buffer_.size() + chunk.size() > kMaxEventSize) {
        const std::string_view first_line = chunk.substr(0, chunk.find('\n'));
        const auto carriage_returns = static_cast<std::size_t>(std::ranges::count(first_line, '\r'));
        if (buffer_.size() + first_line.size() - carriage_returns > kMaxEventSize) {
            overflowed_ = true;
            return {};
        }
    }
    append_without_cr(buffer_, chunk);
    // One run over all the new bytes checks them much faster than line by line; a "\n" never
    // belongs to a UTF-8 sequence, so only a line holding an ill-formed byte (or coming after
    // one) is checked, and repaired, on its own.
    const std::string_view buffer = buffer_;
    valid_utf8_ += text::valid_utf8_prefix(buffer.substr(valid_utf8_));
    // Each line is read as soon as its "\n" arrives, so every byte is looked at once however
    // the stream is cut. Lines are consumed by offset and the buffer compacted once at the
    // end; the search for a line end resumes where the last push stopped, so a long line
    // arriving in small pieces is scanned only once.
    std::string repaired;
    std::size_t line_start = 0;
    std::size_t from = scanned_;
    for (std::size_t end; (end = find_newline(buffer, from)) != std::string_view::npos;) {
        if (end - line_start > kMaxEventSize) {
            overflowed_ = true;
            return {events_.data(), block_};
        }
        if (end > line_start) {
            std::string_view line = buffer.substr(line_start, end - line_start);
            if (end > valid_utf8_) line = well_formed(line, repaired);
            if (!read_line(line, events_[block_], block_has_data_, block_has_name_, kMaxEventSize)) {
                overflowed_ = true;
                return {events_.data(), block_};
            }
        } else {
            end_block();  // a blank line
        }
        line_start = from = end + 1;
    }
    if (buffer.size() - line_start > kMaxEventSize) {
        overflowed_ = true;
        return {events_.data(), block_};
    }
    buffer_.erase(0, line_start);
    scanned_ = buffer_.size();
    valid_utf8_ = valid_utf8_ > line_start ? valid_utf8_ - line_start : 0;
    return {events_.data(), block_};
}

std::optional<SseEvent> SseDecoder::finish() {
    if (overflowed_) return std::nullopt;
    std::string repaired;
    if (!read_line(well_formed(buffer_, repaired), events_[block_], block_has_data_, block_has_name_,
                   kMaxEventSize)) {
        overflowed_ = true;
        return std::nullopt;
    }
    buffer_.clear();
    scanned_ = 0;
    valid_utf8_ = 0;
    std::optional<SseEvent> event;
    if (end_block()) event = std::move(events_[block_ - 1]);
    std::swap(events_[0], events_[block_]);
    block_ = 0;
    return event;
}

}  // namespace vantrel::sse
