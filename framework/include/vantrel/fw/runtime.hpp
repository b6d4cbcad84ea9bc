#pragma once
// The async runtime: a fixed worker pool for detached tasks, the main-thread queue, and the
// one-shot cancel signal. Nothing here touches GTK except `post_to_main`, which only queues.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace vantrel::fw {

// Runs `fn` on the GTK main thread, after every function posted before it (FIFO across all
// threads). Safe to call from any thread, including the main thread itself, where `fn` runs
// later, never inside the call.
void post_to_main(std::move_only_function<void()> fn);
bool on_main_thread();

// Starts a detached task on the process-wide worker pool (created on first use). The pool is
// small and fixed: tasks run short CPU work and never wait on the network.
void spawn(std::move_only_function<void()> task);

class Runtime {
public:
    explicit Runtime(unsigned threads);
    ~Runtime();  // drops the queued tasks and joins the running ones
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Starts a detached task; nobody waits for it. Tasks may own move-only values (a Resolver).
    void spawn(std::move_only_function<void()> task);

private:
    void work(std::stop_token stop);
    std::mutex mutex_;
    std::condition_variable_any ready_;
    std::deque<std::move_only_function<void()>> queue_;
    std::vector<std::jthread> workers_;
};

// A shared one-shot signal with memory: fired at most once; a wait that starts after the
// firing completes at once. Waiters use `token()` (std::stop_callback or stop_requested()).
class CancelSignal {
public:
    void fire() { source_.request_stop(); }
    bool fired() const { return source_.stop_requested(); }
    std::stop_token token() const { return source_.get_token(); }

private:
    std::stop_source source_;
};

}  // namespace vantrel::fw
