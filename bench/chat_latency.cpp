// chat_latency: how long one chat event takes from the service's write to the page's channel
// handler, and back, in the real web view. An in-process loopback service answers POST
// /api/v1/chat with an event stream, each event carrying the time (steady clock, ns) taken just
// before it is written; the host reads the stream with the service client and forwards each
// event as the chat command does; the page's channel handler answers each event at once with
// the command "ack", and the host takes the time again when the ack arrives. Both times come
// from the one clock of this process, so the figure is a round trip: service write, client,
// channel, page handler, then one command call back. Prints p50, p99 and the minimum and exits.
// Goal: p50 under 2 ms. Needs a display: `xvfb-run -a build/bench/chat_latency`. With --smoke
// the page takes twenty events: a check that the benchmark runs, whose figures mean nothing.

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <string_view>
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
bool smoke = false;
std::vector<double> round_trips;  // ms; main thread only

std::int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The stream: `count` events "tick" with {"n": i, "sent": steady clock ns}, then "done".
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
                                               "event: tick\ndata: {\"n\":%d,\"sent\":%lld}\n\n", n++,
                                               static_cast<long long>(steady_ns()));
                return sink.write(event, static_cast<std::size_t>(size));
            });
    });
    service_port = server.bind_to_any_port("127.0.0.1");
    std::thread([&server] { server.listen_after_bind(); }).detach();
}

void report(const nlohmann::json&) {
    std::sort(round_trips.begin(), round_trips.end());
    std::printf("chat event round trip, service write to page channel handler and its ack back to the host,\n"
                "%zu events %lld ms apart, one clock\n",
                round_trips.size(), static_cast<long long>(kPace.count()));
    if (round_trips.empty()) return;
    std::printf("  p50  %.3f ms\n  p99  %.3f ms\n  min  %.3f ms\n", bench::percentile(round_trips, 0.50),
                bench::percentile(round_trips, 0.99), round_trips.front());
}

// The page's answer to one event; `record` is false while warming up.
void ack(fw::Invoke&& call) {
    const std::int64_t now = steady_ns();
    auto sent = call.arg<std::int64_t>("sent");
    auto record = call.arg<bool>("record");
    if (!sent || !record) {
        call.resolver.reject("bad arguments");
        return;
    }
    if (*record) round_trips.push_back(static_cast<double>(now - *sent) / 1e6);
    call.resolver.resolve(nlohmann::json(nullptr));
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
    if (call.command == "sizes") {
        call.resolver.resolve(nlohmann::json{{"warm_up", smoke ? 5 : 100}, {"events", smoke ? 20 : 1000}});
        return true;
    }
    if (call.command == "stream") {
        stream(std::move(call));
        return true;
    }
    if (call.command == "ack") {
        ack(std::move(call));
        return true;
    }
    if (call.command == "report") {
        bench::finish(app, std::move(call), &report);
        return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    smoke = argc > 1 && std::string_view(argv[1]) == "--smoke";
    httplib::Server service;
    start_service(service);
    return bench::run_host("chat_latency", &handle,
                           bench::bench_context(pages::embedded_pages(), "com.vantrel.chat-latency-bench", {"sizes", "stream", "ack", "report"}));
}
