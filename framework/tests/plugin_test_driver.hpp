#pragma once
// For plugin tests that need the running framework: the tests run on a driver thread while the
// main thread runs the event loop; the driver reaches GTK only through `on_main`.

#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <type_traits>

#include "vantrel/fw/runtime.hpp"

namespace vantrel::fw::testing {

// Runs `fn` on the main thread and waits for its result.
template <class Fn>
auto on_main(Fn fn) -> std::invoke_result_t<Fn> {
    std::packaged_task<std::invoke_result_t<Fn>()> task(std::move(fn));
    auto result = task.get_future();
    post_to_main([&task] { task(); });
    return result.get();
}

// How long a test waits for the program to reach a state. Only a failing test waits this long,
// so it leaves room for a machine under heavy load.
inline constexpr std::chrono::seconds kWaitLimit{30};

// Polls `condition` on the main thread every 10 ms until it holds; false after `limit`.
inline bool wait_until(std::function<bool()> condition, std::chrono::milliseconds limit = kWaitLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!on_main(condition)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace vantrel::fw::testing
