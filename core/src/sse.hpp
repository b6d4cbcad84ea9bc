#pragma once
// Cuts a server-sent event stream into blocks and blocks into events.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::sse {

struct SseEvent {
    std::string event;  // "message" when the block has no "event:" line
    std::string data;   // the "data:" lines joined with "\n"

    bool operator==(const SseEvent&) const = default;
};

// Parses one block given without its terminating blank line; nothing when it has no "data:" line.
// The bytes are read as UTF-8, each invalid sequence standing for one U+FFFD.
std::optional<SseEvent> parse_sse_block(std::string_view block);

class SseDecoder {
public:
    // Appends a chunk (carriage returns dropped) and returns the events of every block it completed.
    std::vector<SseEvent> push(std::string_view chunk);
    // Parses what is left as one last block and empties the buffer.
    std::optional<SseEvent> finish();

private:
    std::string buffer_;       // bytes not yet cut into blocks, without carriage returns
    std::size_t scanned_ = 0;  // bytes of buffer_ already known to hold no "\n\n"
};

}  // namespace vantrel::sse
