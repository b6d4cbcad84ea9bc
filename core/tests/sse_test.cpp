#include "vantrel/core/sse.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

using vantrel::sse::parse_sse_block;
using vantrel::sse::SseDecoder;
using vantrel::sse::SseEvent;

// Feeds the chunks in order and collects every event, the one from finish() last.
std::vector<SseEvent> decode_chunks(const std::vector<std::string_view>& chunks) {
    SseDecoder decoder;
    std::vector<SseEvent> events;
    for (std::string_view chunk : chunks) {
        for (const SseEvent& event : decoder.push(chunk)) events.push_back(event);
    }
    if (auto last = decoder.finish()) events.push_back(std::move(*last));
    return events;
}

std::vector<SseEvent> decode_whole(std::string_view stream) { return decode_chunks({stream}); }

std::vector<SseEvent> copied(std::span<const SseEvent> events) { return {events.begin(), events.end()}; }

// The plain cut the decoder must agree with: drop every carriage return from the whole
// stream, then repeatedly cut at the first "\n\n" from the front; what is left is the last block.
std::vector<SseEvent> reference_decode(std::string_view stream) {
    std::string text;
    for (char c : stream) {
        if (c != '\r') text += c;
    }
    std::vector<SseEvent> events;
    for (std::size_t blank = text.find("\n\n"); blank != std::string::npos; blank = text.find("\n\n")) {
        if (auto event = parse_sse_block(text.substr(0, blank))) events.push_back(*event);
        text.erase(0, blank + 2);
    }
    if (auto event = parse_sse_block(text)) events.push_back(*event);
    return events;
}

struct StreamCase {
    const char* name;
    std::string_view stream;
    std::vector<SseEvent> expected;
};

// Test output names the case instead of dumping the struct's bytes.
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class StreamCases : public testing::TestWithParam<StreamCase> {};

TEST_P(StreamCases, DecodesAsOneChunkAndByteByByte) {
    const StreamCase& c = GetParam();
    EXPECT_EQ(decode_whole(c.stream), c.expected);
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < c.stream.size(); ++i) bytes.push_back(c.stream.substr(i, 1));
    EXPECT_EQ(decode_chunks(bytes), c.expected);
}

using namespace std::string_literals;
using namespace std::string_view_literals;

INSTANTIATE_TEST_SUITE_P(
    Sse, StreamCases,
    testing::Values(
        StreamCase{"plain", "data: x\n\n", {{"message", "x"}}},
        StreamCase{"crlf", "event: delta\r\ndata: x\r\n\r\n", {{"delta", "x"}}},
        StreamCase{"bare_cr_is_no_line_end", "data: a\rdata: b\r\r", {{"message", "adata: b"}}},
        StreamCase{"cr_inside_line", "data: a\rb\n\n", {{"message", "ab"}}},
        StreamCase{"extra_newline_starts_next_block", "\n\n\ndata: x\n\n", {{"message", "x"}}},
        StreamCase{"two_blocks_in_order", "data: a\n\nevent: e\ndata: b\n\n", {{"message", "a"}, {"e", "b"}}},
        StreamCase{"data_lines_joined", "data: line1\ndata: line2\n\n", {{"message", "line1\nline2"}}},
        StreamCase{"empty_data_line_in_middle", "data: x\ndata:\ndata: y\n\n", {{"message", "x\n\ny"}}},
        StreamCase{"one_space_removed", "data:x\n\ndata:  x\n\ndata: a:b\n\n",
                   {{"message", "x"}, {"message", " x"}, {"message", "a:b"}}},
        StreamCase{"event_trimmed", "event:   delta \t \ndata: x\n\n", {{"delta", "x"}}},
        StreamCase{"event_trimmed_unicode", "event:\xC2\xA0\xE3\x80\x80" "delta\xE2\x80\xA8\ndata: x\n\n",
                   {{"delta", "x"}}},
        StreamCase{"event_empty", "event:\ndata: x\n\n", {{"", "x"}}},
        StreamCase{"last_event_line_wins", "event: a\ndata: x\nevent: b\n\n", {{"b", "x"}}},
        StreamCase{"event_without_data", "event: delta\n\n", {}},
        StreamCase{"comment_and_other_fields", ": keep-alive\n\nid: 7\nretry: 100\n\n", {}},
        StreamCase{"bare_field_names", "data\n\nevent\ndata: x\n\n", {{"message", "x"}}},
        StreamCase{"field_names_exact", "Data: x\n\n data: x\n\n", {}},
        StreamCase{"empty_data", "data:\n\n", {{"message", ""}}},
        StreamCase{"tail_without_blank_line", "data: a\n\ndata: tail", {{"message", "a"}, {"message", "tail"}}},
        StreamCase{"tail_with_one_newline", "data: tail\n", {{"message", "tail"}}},
        StreamCase{"empty_body", "", {}},
        StreamCase{"nul_byte_kept", "data: a\0b\n\n"sv, {{"message", "a\0b"s}}}),
    [](const testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

// Events must be handed out by the push that completes their block, not earlier or later.
TEST(SseDecoder, DeliversEachBlockWithTheChunkThatCompletesIt) {
    SseDecoder decoder;
    EXPECT_TRUE(decoder.push("event: del").empty());
    EXPECT_TRUE(decoder.push("ta\ndata: ").empty());
    EXPECT_EQ(copied(decoder.push("x\n\ndata: y\n\ndata: z")),
              (std::vector<SseEvent>{{"delta", "x"}, {"message", "y"}}));
    EXPECT_EQ(decoder.finish(), (SseEvent{"message", "z"}));
    EXPECT_EQ(decoder.finish(), std::nullopt);
}

TEST(SseDecoder, BlankLineSplitAcrossChunks) {
    SseDecoder decoder;
    EXPECT_TRUE(decoder.push("data: x\n").empty());
    EXPECT_EQ(copied(decoder.push("\ndata: y")), (std::vector<SseEvent>{{"message", "x"}}));

    // The carriage returns of "\r\n\r\n" split up in every way.
    SseDecoder crlf;
    EXPECT_TRUE(crlf.push("data: x\r").empty());
    EXPECT_TRUE(crlf.push("\n\r").empty());
    EXPECT_TRUE(crlf.push("").empty());
    EXPECT_EQ(copied(crlf.push("\ndata: y\r\n\r")), (std::vector<SseEvent>{{"message", "x"}}));
    EXPECT_EQ(copied(crlf.push("\n")), (std::vector<SseEvent>{{"message", "y"}}));
    EXPECT_EQ(crlf.finish(), std::nullopt);
}

// The decoder parses every push into the events it handed out before.
TEST(SseDecoder, EventsOfAnEarlierPushLeaveNothingBehind) {
    SseDecoder decoder;
    EXPECT_EQ(copied(decoder.push("event: long-name\ndata: a long first text\n\nevent: b\ndata: 2\n\n")),
              (std::vector<SseEvent>{{"long-name", "a long first text"}, {"b", "2"}}));
    EXPECT_EQ(copied(decoder.push("data: y\n\n: no data\n\n")), (std::vector<SseEvent>{{"message", "y"}}));
    EXPECT_EQ(copied(decoder.push("data:\n\nevent: e\n\n")), (std::vector<SseEvent>{{"message", ""}}));
}

TEST(SseDecoder, MultiByteCharacterSplitAcrossChunksArrivesWhole) {
    SseDecoder decoder;
    EXPECT_TRUE(decoder.push("data: \xE4").empty());
    EXPECT_TRUE(decoder.push("\xBD").empty());
    EXPECT_EQ(copied(decoder.push("\xA0\xF0\x9F\x98\n\n")),
              (std::vector<SseEvent>{{"message", "\xE4\xBD\xA0\xEF\xBF\xBD"}}));
}

// A stream touching every rule, cut into three pieces at every pair of positions.
TEST(SseDecoder, SameEventsWhereverTheStreamIsCut) {
    const std::string_view stream =
        "\n\n\nevent: a\r\ndata: \xE4\xBD\xA0\xE5\xA5\xBD\r\n\r\n: ping\n\nevent: \xC2\xA0" "b\n"
        "data:1\ndata:\n\n\nid: 3\ndata: \xF0\x9F\x98\x80\xFF\n\r\n\rdata: tail\r";
    const std::vector<SseEvent> expected = decode_whole(stream);
    ASSERT_EQ(expected.size(), 4u);
    ASSERT_EQ(expected, reference_decode(stream));
    for (std::size_t i = 0; i <= stream.size(); ++i) {
        for (std::size_t j = i; j <= stream.size(); ++j) {
            ASSERT_EQ(decode_chunks({stream.substr(0, i), stream.substr(i, j - i), stream.substr(j)}), expected)
                << "cuts at " << i << " and " << j;
        }
    }
}

// The bytes are repaired before the lines are read, so the event name is cleaned as well as the data.
TEST(ParseSseBlock, ReplacesInvalidUtf8InNameAndData) {
    EXPECT_EQ(parse_sse_block("event: \xFF" "a\ndata: \xE2\x82x\xED\xA0\x80"),
              (SseEvent{"\xEF\xBF\xBD" "a", "\xEF\xBF\xBDx\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}));
}

// Random streams built from the pieces that matter, fed whole and in random chunkings (empty
// chunks included), must decode like the plain whole-buffer cut.
TEST(SseDecoder, RandomStreamsAgreeWithWholeBufferCut) {
    const std::vector<std::string_view> pieces = {
        "data:", "data: ", "event:", "event: ", ":", "\n", "\n", "\n", "\r", "\r\n", " ", "x", "id: 1",
        "\xE4\xBD\xA0", "\xC2\xA0", "\xE3\x80\x80", "\xF0\x9F\x98\x80"};
    std::mt19937 rng(20240611);
    for (int iteration = 0; iteration < 20000; ++iteration) {
        std::string stream;
        const int count = std::uniform_int_distribution<int>(0, 40)(rng);
        for (int i = 0; i < count; ++i) {
            if (rng() % 8 == 0) {
                stream += static_cast<char>(rng() % 256);
            } else {
                stream += pieces[rng() % pieces.size()];
            }
        }
        std::vector<std::string_view> chunks;
        for (std::size_t pos = 0; pos < stream.size();) {
            const std::size_t length = std::min<std::size_t>(rng() % 12, stream.size() - pos);
            chunks.push_back(std::string_view(stream).substr(pos, length));
            pos += length;
        }
        const std::vector<SseEvent> expected = reference_decode(stream);
        ASSERT_EQ(decode_chunks(chunks), expected) << testing::PrintToString(stream);
        ASSERT_EQ(decode_whole(stream), expected) << testing::PrintToString(stream);
    }
}

// What a stream decodes to around the size limit: the sizes of the events' data (the data
// itself is megabytes of "x"), and whether the decoder overflowed.
struct Decoded {
    std::vector<std::size_t> data_sizes;
    bool overflowed = false;

    bool operator==(const Decoded&) const = default;
};

Decoded decode_in_pieces(std::string_view stream, std::size_t piece) {
    SseDecoder decoder;
    Decoded decoded;
    for (std::size_t pos = 0; pos < stream.size(); pos += piece) {
        for (const SseEvent& event : decoder.push(stream.substr(pos, piece))) decoded.data_sizes.push_back(event.data.size());
    }
    if (auto last = decoder.finish()) decoded.data_sizes.push_back(last->data.size());
    decoded.overflowed = decoder.overflowed();
    return decoded;
}

void PrintTo(const Decoded& d, std::ostream* os) {
    *os << (d.overflowed ? "overflowed after" : "ended after") << testing::PrintToString(d.data_sizes);
}

// A line (without its line end and carriage returns) and an event's data may each hold
// kMaxEventSize bytes; one byte more ends the decoding, after the events completed before it.
TEST(SseDecoder, LinesAndEventDataUpToTheLimit) {
    using vantrel::sse::kMaxEventSize;
    const auto x = [](std::size_t count) { return std::string(count, 'x'); };
    const std::size_t half = kMaxEventSize / 2;
    struct Case {
        const char* name;
        std::string stream;
        Decoded expected;
    };
    const std::vector<Case> cases = {
        {"line at the limit", "data: " + x(kMaxEventSize - 6) + "\n\n", {{kMaxEventSize - 6}, false}},
        {"line one byte past", "data: a\n\ndata: " + x(kMaxEventSize - 5) + "\n\n", {{1}, true}},
        {"carriage returns are not counted", "data: \r" + x(kMaxEventSize - 6) + "\r\n\r\n", {{kMaxEventSize - 6}, false}},
        {"unfinished line one byte past", "data: a\n\n:" + x(kMaxEventSize), {{1}, true}},
        {"data at the limit", "data: " + x(half) + "\ndata: " + x(kMaxEventSize - half - 1) + "\n\ndata: b\n\n",
         {{kMaxEventSize, 1}, false}},
        {"data one byte past", "data: a\n\ndata: " + x(half) + "\ndata: " + x(kMaxEventSize - half) + "\n\n",
         {{1}, true}},
        {"data one byte past at the end of the stream", "data: " + x(half) + "\ndata: " + x(kMaxEventSize - half),
         {{}, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode_in_pieces(c.stream, 16384), c.expected);  // libcurl's largest piece
        EXPECT_EQ(decode_in_pieces(c.stream, c.stream.size()), c.expected);
    }
}

}  // namespace
