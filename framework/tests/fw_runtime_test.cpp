// The worker pool and the main-thread queue, on a plain GLib main loop (no display needed).

#include <gtest/gtest.h>

#include <glib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>
#include <latch>
#include <thread>
#include <vector>

#include "main_loop_wait.hpp"
#include "vantrel/fw/runtime.hpp"

namespace vantrel::fw {
void mark_main_thread();  // internal.hpp pulls in GTK; this test needs only GLib
}

namespace vantrel::fw {
namespace {

// How long a test waits for a state. Only a hang reaches it: a loaded machine may be slow by
// many seconds, and the waits below sleep rather than spin, so they cost nothing meanwhile.
constexpr std::chrono::seconds kHangLimit{120};

bool iterate_until(const std::function<bool()>& done) { return testing::spin_until(done, kHangLimit); }

TEST(MainQueue, KeepsTheOrderOfPostsAcrossThreads) {
    mark_main_thread();
    // Two threads take turns: each post happens after the other thread's previous post, so the
    // main thread must see them strictly alternating. A thread whose turn has not come sleeps
    // until the other hands it on: spinning would take the core the other thread needs.
    constexpr int rounds = 2000;
    std::vector<int> seen;  // touched only on the main thread
    std::atomic<int> turn{0};
    auto poster = [&](int parity) {
        for (int i = parity; i < 2 * rounds; i += 2) {
            for (int now = turn.load(); now != i; now = turn.load()) turn.wait(now);
            post_to_main([&seen, i] {
                EXPECT_TRUE(on_main_thread());
                seen.push_back(i);
            });
            turn.store(i + 1);
            turn.notify_all();
        }
    };
    std::jthread even(poster, 0), odd(poster, 1);
    ASSERT_TRUE(iterate_until([&] { return seen.size() == 2 * rounds; }));
    for (int i = 0; i < 2 * rounds; ++i) ASSERT_EQ(seen[static_cast<std::size_t>(i)], i);
}

TEST(MainQueue, APostFromTheMainThreadRunsLaterAfterWhatWasQueuedBefore) {
    mark_main_thread();
    std::vector<std::string> seen;
    post_to_main([&] {
        seen.push_back("first");
        post_to_main([&] { seen.push_back("posted by first"); });
        seen.push_back("first ends");
    });
    post_to_main([&] { seen.push_back("second"); });
    EXPECT_TRUE(seen.empty());  // never inside the call
    ASSERT_TRUE(iterate_until([&] { return seen.size() == 4; }));
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "first ends", "second", "posted by first"}));
}

TEST(MainQueue, ANestedMainLoopInsideAnItemRunsTheRestInOrder) {
    mark_main_thread();
    // As a modal dialog would: the first item spins the main context until the third has run.
    std::vector<int> seen;
    post_to_main([&] {
        seen.push_back(1);
        EXPECT_TRUE(iterate_until([&] { return seen.size() == 3; }));
    });
    post_to_main([&] { seen.push_back(2); });
    post_to_main([&] { seen.push_back(3); });
    ASSERT_TRUE(iterate_until([&] { return seen.size() == 3; }));
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
}

std::size_t thread_count() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                                  std::filesystem::directory_iterator()));
}

TEST(Runtime, StartsWorkersOnlyAsTasksNeedThem) {
    const std::size_t before = thread_count();
    Runtime pool(4);
    EXPECT_EQ(thread_count(), before);
    std::latch done(1);
    pool.spawn([&] { done.count_down(); });
    done.wait();
    EXPECT_EQ(thread_count(), before + 1);
}

TEST(Runtime, RunsTasksSideBySideAndTakesMoveOnlyTasks) {
    Runtime pool(2);
    // Each task waits for the other: a pool that ran them one after the other would never end.
    std::latch both(2);
    std::atomic<int> finished{0};
    for (int i = 0; i < 2; ++i)
        pool.spawn([&, owned = std::make_unique<int>(1)] {
            both.arrive_and_wait();
            finished += *owned;
        });
    auto deadline = std::chrono::steady_clock::now() + kHangLimit;
    while (finished.load() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(finished.load(), 2);
}

}  // namespace
}  // namespace vantrel::fw
