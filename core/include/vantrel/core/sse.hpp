#pragma once
// Cuts a server-sent event stream into blocks and blocks into events.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::sse {

// The most bytes one line of a stream (without its line end and carriage returns), or the data
// of one event, may hold. Real events are a few KiB; this leaves room for a whole long answer in
// one event while a peer that never ends a line or an event cannot make the decoder grow
// without bound.
inline constexpr std::size_t kMaxEventSize = std::size_t{16} << 20;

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
    // Appends a chunk (carriage returns dropped) and returns the events of every block it
    // completed. They belong to the decoder and stay valid until the next push or finish: the
    // decoder parses into the same events again, so a stream is decoded without allocating.
    // A line or an event's data longer than kMaxEventSize makes the decoder overflow: it
    // returns the events completed before that point and takes nothing more in.
    std::span<const SseEvent> push(std::string_view chunk);
    // Parses what is left as one last block and starts afresh.
    std::optional<SseEvent> finish();
    // Once it has overflowed (in push or finish), the decoder gives no further event.
    bool overflowed() const { return overflowed_; }

private:
    // Ends the block being read: true when it had data, its event then the last one of this push.
    bool end_block();

    std::string buffer_;          // the line being received, without carriage returns
    std::size_t scanned_ = 0;     // bytes of buffer_ already known to hold no "\n"
    std::size_t valid_utf8_ = 0;  // bytes of buffer_ already known to be well-formed UTF-8
    // The events of the last push, then the block being read (its lines are read straight into
    // the event it will become), then spare events whose strings keep their capacity.
    std::vector<SseEvent> events_ = std::vector<SseEvent>(1);
    std::size_t block_ = 0;  // index in events_ of the block being read
    bool block_has_data_ = false;
    bool block_has_name_ = false;
    bool overflowed_ = false;
};

}  // namespace vantrel::sse
