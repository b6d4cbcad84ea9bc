// Event-stream decoding speed: a chat-like reply in network-sized chunks, and one huge
// block trickling in small chunks (which must stay linear in the bytes received).

#include "vantrel/core/sse.hpp"

#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace {

using vantrel::sse::SseDecoder;

// 200,000 "delta" events with short mixed Chinese/ASCII texts, as a chat reply streams them.
const std::string& chat_stream() {
    static const std::string stream = [] {
        constexpr std::array<std::string_view, 12> texts = {
            "你好", "，", "我是", " Vantrel", " assistant", "。",
            "今天天气", "不错", "hello", " world", "的", "！\\n"};
        std::string s;
        for (std::size_t i = 0; i < 200'000; ++i) {
            s += "event: delta\ndata: {\"text\":\"";
            s += texts[i % texts.size()];
            s += texts[(i * 7 + 3) % texts.size()];
            s += "\"}\n\n";
        }
        return s;
    }();
    return stream;
}

// One block whose single data line is 1 MiB of mixed text.
const std::string& big_block() {
    static const std::string stream = [] {
        std::string s = "event: delta\ndata: ";
        while (s.size() < (1u << 20)) s += "长文本 long text 的一部分, ";
        s += "\n\n";
        return s;
    }();
    return stream;
}

void decode_in_chunks(benchmark::State& state, const std::string& stream) {
    const auto chunk_size = static_cast<std::size_t>(state.range(0));
    const std::string_view all = stream;
    std::size_t events = 0;
    for (auto _ : state) {
        SseDecoder decoder;
        for (std::size_t pos = 0; pos < all.size(); pos += chunk_size) {
            auto got = decoder.push(all.substr(pos, chunk_size));
            events += got.size();
            benchmark::DoNotOptimize(got);
        }
        auto last = decoder.finish();
        benchmark::DoNotOptimize(last);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * all.size()));
    state.counters["events"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kAvgIterations);
}

void BM_ChatStream(benchmark::State& state) { decode_in_chunks(state, chat_stream()); }
BENCHMARK(BM_ChatStream)->Arg(64)->Arg(1024)->Arg(16384)->Unit(benchmark::kMillisecond);

void BM_BigDataLine(benchmark::State& state) { decode_in_chunks(state, big_block()); }
BENCHMARK(BM_BigDataLine)->Arg(16)->Arg(256)->Arg(4096)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
