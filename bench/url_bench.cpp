// URL parsing speed on the addresses the program sees: server addresses as typed in the
// settings (normalised on every API client construction) and relative references
// resolved against the server base on page loads. Reports URLs per second.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vantrel/core/url.hpp"

namespace {

constexpr std::string_view kServerAddresses[] = {
    "https://chat.vantrel.example",
    "http://10.0.0.5:8000/api/v1/",
    "https://[::1]:8443/base",
    "https://localhost:1420",
    "https://B\u00fccher.example/api",
    "https://10.0.0.5:443/api/v1/",
    "HTTPS://Chat.Vantrel.Example:8443/team/api",
    "http://192.168.1.20/",
};

// The same addresses without the internationalised one: the ASCII host path alone.
constexpr std::string_view kAsciiServerAddresses[] = {
    "https://chat.vantrel.example", "http://10.0.0.5:8000/api/v1/",
    "https://[::1]:8443/base",      "https://localhost:1420",
    "https://10.0.0.5:443/api/v1/", "HTTPS://Chat.Vantrel.Example:8443/team/api",
    "http://192.168.1.20/",
};

template <std::size_t N>
void parse_each(benchmark::State& state, const std::string_view (&addresses)[N]) {
    for (auto _ : state) {
        for (const auto address : addresses) {
            auto url = vantrel::url::parse(address);
            benchmark::DoNotOptimize(url);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(N));
    state.SetLabel("URLs");
}

void BM_ParseServerAddresses(benchmark::State& state) { parse_each(state, kServerAddresses); }
BENCHMARK(BM_ParseServerAddresses);

void BM_ParseAsciiServerAddresses(benchmark::State& state) { parse_each(state, kAsciiServerAddresses); }
BENCHMARK(BM_ParseAsciiServerAddresses);

// The internationalised name alone, which goes through the IDNA library.
void BM_ParseIdnAddress(benchmark::State& state) {
    for (auto _ : state) {
        auto url = vantrel::url::parse("https://B\u00fccher.example/api");
        benchmark::DoNotOptimize(url);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("URLs");
}
BENCHMARK(BM_ParseIdnAddress);

constexpr std::string_view kReferences[] = {
    "/api/v1/chats?limit=50",
    "../assets/app.js",
    "chat/42#message-7",
    "?page=2",
};

void BM_ResolveAgainstBase(benchmark::State& state) {
    const auto base = vantrel::url::parse("https://chat.vantrel.example/web/home");
    if (!base) {
        state.SkipWithError("base address does not parse");
        return;
    }
    for (auto _ : state) {
        for (const auto reference : kReferences) {
            auto url = vantrel::url::parse(reference, &*base);
            benchmark::DoNotOptimize(url);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(std::size(kReferences)));
    state.SetLabel("URLs");
}
BENCHMARK(BM_ResolveAgainstBase);

}  // namespace

BENCHMARK_MAIN();
