// Back-pressure on the shared HTTP loop, against the test service on loopback: a flow gate holds
// one transfer (nothing more of its body is read, the socket's window makes the server wait),
// lets it read on exactly where it stopped, and neither slows the other transfers nor keeps a
// stop from ending the held one.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "vantrel/core/client.hpp"
#include "vantrel/core/http.hpp"
#include "test_service.hpp"

namespace vantrel::http {
namespace {

using namespace std::chrono_literals;
using test_service::Reply;
using test_service::TestService;
namespace steps = test_service;

// A reply far larger than what loopback sockets buffer (a few MiB each way): a server that had
// to write all of it before a held client reads on would never finish.
constexpr std::size_t kDeltas = 200'000;
constexpr std::size_t kDeltaBytes = 200;

// The body the service sends for `count` deltas of `size` bytes.
std::string delta_stream(std::size_t count, std::size_t size) {
    std::string body;
    for (std::size_t n = 0; n < count; ++n)
        body += "event: delta\ndata: " + nlohmann::json{{"text", steps::delta_text(n, size)}}.dump() + "\n\n";
    return body;
}

// What a receiver saw, shared with the test thread.
struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::string body;
    std::size_t pieces = 0;
    std::optional<std::expected<void, Error>> end;

    template <class Condition>
    bool wait(Condition condition, std::chrono::seconds limit = 60s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return condition(*this); });
    }
};

// Keeps the body; `on_piece` runs on the I/O thread after each piece is kept.
class Keep final : public Receiver {
public:
    Keep(Seen& seen, std::function<void(std::size_t body_size)> on_piece = nullptr)
        : seen_(seen), on_piece_(std::move(on_piece)) {}
    bool head(const Head&) override { return true; }
    bool body(std::string_view bytes) override {
        std::size_t size = 0;
        {
            std::lock_guard lock(seen_.mutex);
            seen_.body += bytes;
            ++seen_.pieces;
            size = seen_.body.size();
        }
        seen_.changed.notify_all();
        if (on_piece_) on_piece_(size);
        return true;
    }
    void end(std::expected<void, Error> outcome) override {
        {
            std::lock_guard lock(seen_.mutex);
            seen_.end = std::move(outcome);
        }
        seen_.changed.notify_all();
    }

private:
    Seen& seen_;
    std::function<void(std::size_t)> on_piece_;
};

Request chat_request(const TestService& service) {
    return {Request::Method::Post, service.url() + "/api/v1/chat", {{"Content-Type", "application/json"}}, "{}"};
}

ClientSettings settings() {
    ClientSettings settings;
    settings.user_agent = "test";
    return settings;
}

// The service's write count once it has stopped moving: a server whose writes wait on a full
// socket. Only a server that never stops writing reaches the limit.
std::size_t writes_once_blocked(const TestService& service) {
    std::size_t last = service.writes();
    for (int still = 0; still < 5;) {
        std::this_thread::sleep_for(100ms);
        const std::size_t now = service.writes();
        still = now == last ? still + 1 : 0;
        last = now;
    }
    return last;
}

class FlowGateTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(service.start()); }
    TestService service;
};

TEST_F(FlowGateTest, AHeldTransferReadsNothingMoreUntilOpenedThenReadsOnExactly) {
    service.set_reply("POST", "/api/v1/chat", Reply::stream({steps::deltas(kDeltas, kDeltaBytes)}));
    auto gate = std::make_shared<FlowGate>();
    Seen seen;
    // Closed after the first piece, from the I/O thread, as a consumer that falls behind does.
    start(settings(), chat_request(service),
          std::make_unique<Keep>(seen, [gate, first = true](std::size_t) mutable {
              if (std::exchange(first, false)) gate->close();
          }),
          {}, gate);
    ASSERT_TRUE(seen.wait([](Seen& s) { return s.pieces > 0; }));
    EXPECT_TRUE(gate->closed());

    // The server runs into the socket's window and waits there, far from the end of its reply;
    // the client has taken nothing after the piece that closed the gate.
    const std::size_t blocked_at = writes_once_blocked(service);
    EXPECT_LT(blocked_at, kDeltas / 2);
    {
        std::lock_guard lock(seen.mutex);
        EXPECT_EQ(seen.pieces, 1u);
        EXPECT_FALSE(seen.end.has_value());
    }

    gate->open();
    ASSERT_TRUE(seen.wait([](Seen& s) { return s.end.has_value(); }));
    std::lock_guard lock(seen.mutex);
    ASSERT_TRUE(seen.end->has_value()) << seen.end->error().text;
    EXPECT_EQ(service.writes(), kDeltas);
    ASSERT_EQ(seen.body.size(), delta_stream(kDeltas, kDeltaBytes).size());
    EXPECT_TRUE(seen.body == delta_stream(kDeltas, kDeltaBytes)) << "the body differs after the hold";
}

TEST_F(FlowGateTest, OtherTransfersGoOnAndAStopEndsAHeldTransferAtOnce) {
    service.set_reply("POST", "/api/v1/chat", Reply::stream({steps::deltas(kDeltas, kDeltaBytes)}));
    auto gate = std::make_shared<FlowGate>();
    gate->close();  // held from its first piece on
    std::stop_source stop;
    Seen held;
    start(settings(), chat_request(service), std::make_unique<Keep>(held), stop.get_token(), gate);
    writes_once_blocked(service);
    {
        std::lock_guard lock(held.mutex);
        EXPECT_EQ(held.pieces, 0u);
    }

    // Requests on the same loop are answered meanwhile, several in a row.
    auto client = client::ApiClient::create(service.url());
    ASSERT_TRUE(client.has_value());
    for (int round = 0; round < 3; ++round) {
        std::promise<std::expected<nlohmann::json, client::ApiError>> answered;
        client->me("token-alice", [&](auto answer) { answered.set_value(std::move(answer)); });
        auto answer = answered.get_future();
        ASSERT_EQ(answer.wait_for(60s), std::future_status::ready) << "a request waited behind the held transfer";
        auto me = answer.get();
        ASSERT_TRUE(me.has_value()) << client::display(me.error());
        EXPECT_EQ(me->at("username"), "alice");
    }

    // A stop ends the held transfer in the loop's next turn, not when the server gives up. The
    // bound only catches a stop that waits for something else: the server would hold on for a
    // minute, the loop's idle wake-up comes after one.
    const auto requested = std::chrono::steady_clock::now();
    stop.request_stop();
    ASSERT_TRUE(held.wait([](Seen& s) { return s.end.has_value(); }));
    EXPECT_LT(std::chrono::steady_clock::now() - requested, 20s);
    std::lock_guard lock(held.mutex);
    ASSERT_FALSE(held.end->has_value());
    EXPECT_EQ(held.end->error().kind, Error::Kind::Cancelled);
    EXPECT_EQ(held.pieces, 0u);
}

// A consumer slower than the socket, as a page is: the receiver hands pieces to a queue and
// closes the gate above a high-water mark; the consumer's thread drains the queue and opens the
// gate below a low-water mark. Whatever the timing of the two, the body arrives exact and whole,
// and the queue never holds more than the mark and the piece that crossed it.
TEST_F(FlowGateTest, AConsumerThatFallsBehindHoldsTheTransferOftenAndLosesNothing) {
    constexpr std::size_t high_water = 256 * 1024, low_water = 64 * 1024;
    constexpr std::size_t count = 50'000;
    // libcurl hands the body over in pieces of at most its buffer's size (16 KiB by default).
    constexpr std::size_t piece_limit = 16 * 1024;
    service.set_reply("POST", "/api/v1/chat", Reply::stream({steps::deltas(count, kDeltaBytes)}));

    struct Queue {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<std::string> pieces;
        std::size_t bytes = 0, peak = 0, holds = 0;
        bool ended = false;
        std::optional<std::expected<void, Error>> outcome;
    } queue;
    auto gate = std::make_shared<FlowGate>();

    class Feed final : public Receiver {
    public:
        Feed(Queue& queue, std::shared_ptr<FlowGate> gate) : queue_(queue), gate_(std::move(gate)) {}
        bool head(const Head&) override { return true; }
        bool body(std::string_view bytes) override {
            std::lock_guard lock(queue_.mutex);
            queue_.pieces.emplace_back(bytes);
            queue_.bytes += bytes.size();
            queue_.peak = std::max(queue_.peak, queue_.bytes);
            if (queue_.bytes > high_water && !gate_->closed()) {
                gate_->close();
                ++queue_.holds;
            }
            queue_.changed.notify_all();
            return true;
        }
        void end(std::expected<void, Error> outcome) override {
            std::lock_guard lock(queue_.mutex);
            queue_.ended = true;
            queue_.outcome = std::move(outcome);
            queue_.changed.notify_all();
        }

    private:
        Queue& queue_;
        std::shared_ptr<FlowGate> gate_;
    };
    start(settings(), chat_request(service), std::make_unique<Feed>(queue, gate), {}, gate);

    // Slower than the socket whatever the machine's speed: the consumer takes nothing until the
    // gate has closed, then drains below the low-water mark, opens the gate and waits for it to
    // close again. Only the end of the body lets it take the rest without a hold.
    std::string body;
    bool draining = false;
    std::unique_lock lock(queue.mutex);
    while (true) {
        ASSERT_TRUE(queue.changed.wait_for(lock, 60s, [&] {
            return queue.ended || (!queue.pieces.empty() && (draining || gate->closed()));
        }));
        if (queue.pieces.empty()) break;
        draining = true;
        std::string piece = std::move(queue.pieces.front());
        queue.pieces.pop_front();
        queue.bytes -= piece.size();
        const bool caught_up = queue.bytes < low_water;
        lock.unlock();
        body += piece;
        if (caught_up) {
            draining = false;
            gate->open();
        }
        lock.lock();
    }
    ASSERT_TRUE(queue.outcome->has_value()) << queue.outcome->error().text;
    EXPECT_GT(queue.holds, 10u) << "the consumer never fell behind: the test shows nothing";
    EXPECT_LE(queue.peak, high_water + piece_limit);
    ASSERT_EQ(body.size(), delta_stream(count, kDeltaBytes).size());
    EXPECT_TRUE(body == delta_stream(count, kDeltaBytes)) << "the body differs after the holds";
}

}  // namespace
}  // namespace vantrel::http
