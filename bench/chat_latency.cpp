// chat_latency: how long one chat event takes from the service's write to the page's channel
// handler, in the real web view. An in-process loopback service answers POST /api/v1/chat with
// an event stream, each event carrying the wall-clock time (CLOCK_REALTIME, ms with fraction)
// taken just before it is written; the host reads the stream with the service client and
// forwards each event as the chat command does; the page subtracts the send time from its own
// wall clock (performance.now() tied to Date.now(), refined below WebKit's one-millisecond
// coarsening: bench/chat_page/assets/index.js). Prints p50 and p99 and exits.
// Goal: p50 under 2 ms. Needs a display: `xvfb-run -a build/bench/chat_latency`.

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include "vantrel/fw/app.hpp"
#include "bench_context.hpp"
#include "vantrel/core/client.hpp"
#include "vantrel/desktop/commands/chat.hpp"
#include "embedded_pages.hpp"

namespace {

using namespace vantrel;

// Events apart: each one is timed alone (the page spins up to two clock ticks per event).
constexpr auto kPace = std::chrono::milliseconds(5);

int service_port = 0;

double wall_clock_ms() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The stream: `count` events "tick" with {"n": i, "sent": wall clock ms}, then "done".
void start_service(httplib::Server& server) {
    server.set_tcp_nodelay(true);
    server.Post("/api/v1/chat", [](const httplib::Request& request, httplib::Response& response) {
        // The chat message is the number of events to send.
        const int count = std::atoi(nlohmann::json::parse(request.body).at("message").get<std::string>().c_str());
        response.set_chunked_content_provider(
            "text/event-stream", [count, n = 0](std::size_t, httplib::DataSink& sink) mutable {
                std::this_thread::sleep_for(kPace);
                if (n == count) {
                    const std::string end = "event: done\ndata: {}\n\n";
                    sink.write(end.data(), end.size());
                    sink.done();
                    return true;
                }
                char event[128];
                const int size = std::snprintf(event, sizeof event,
                                               "event: tick\ndata: {\"n\":%d,\"sent\":%.4f}\n\n", n++,
                                               wall_clock_ms());
                return sink.write(event, static_cast<std::size_t>(size));
            });
    });
    service_port = server.bind_to_any_port("127.0.0.1");
    std::thread([&server] { server.listen_after_bind(); }).detach();
}

void report(const nlohmann::json& args) {
    std::vector<double> lags = args.at("lags").get<std::vector<double>>();
    std::sort(lags.begin(), lags.end());
    std::printf("chat event, service write to page channel handler, %zu events %lld ms apart\n",
                lags.size(), static_cast<long long>(kPace.count()));
    std::printf("  p50  %.3f ms\n  p99  %.3f ms\n  min  %.3f ms\n", bench::percentile(lags, 0.50),
                bench::percentile(lags, 0.99), lags.front());
}

// The chat command's path without the keychain: the service client's stream, each event
// forwarded to the page's channel.
void stream(fw::Invoke&& call) {
    auto channel = call.arg<fw::Channel>("onEvent");
    auto count = call.arg<std::int64_t>("count");
    if (!channel || !count) {
        call.resolver.reject("bad arguments");
        return;
    }
    auto client = client::ApiClient::create("http://127.0.0.1:" + std::to_string(service_port));
    if (!client) {
        call.resolver.reject(client::display(client.error()));
        return;
    }
    const desktop::ChatSink sink = [channel = std::move(*channel)](std::string text) { return channel.send(std::move(text)); };
    client::ChatRequest request;
    request.message = std::to_string(*count);
    client->chat_stream(
        request, "bench", [sink](const sse::SseEvent& event) { desktop::forward_chat_event(sink, event); },
        [resolver = std::move(call.resolver)](std::expected<client::StreamEnd, client::ApiError> end) mutable {
            if (end) resolver.resolve(nlohmann::json(nullptr));
            else resolver.reject(client::display(end.error()));
        },
        {});
}

bool handle(fw::AppHandle app, fw::Invoke&& call) {
    if (call.command == "stream") {
        stream(std::move(call));
        return true;
    }
    if (call.command == "report") {
        bench::finish(app, std::move(call), &report);
        return true;
    }
    return false;
}

}  // namespace

int main() {
    httplib::Server service;
    start_service(service);
    return bench::run_host("chat_latency", &handle,
                           bench::bench_context(pages::embedded_pages(), "com.vantrel.chat-latency-bench", {"stream", "report"}));
}
