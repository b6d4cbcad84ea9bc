#include "vantrel/fw/runtime.hpp"

#include <glib.h>
#include <pthread.h>

#include "internal.hpp"

namespace vantrel::fw {

namespace {

// The main-thread queue. One deque for every posting thread keeps the order of posts; a GLib
// idle source drains it on the main context. Items are taken one at a time, and a drain is
// scheduled whenever items remain, so that a nested main loop inside an item (a modal dialog)
// goes on running the rest in order instead of stalling them.
struct MainQueue {
    std::mutex mutex;
    std::deque<std::move_only_function<void()>> items;
    bool drain_scheduled = false;
};

MainQueue& main_queue() {
    static MainQueue* queue = new MainQueue;  // lives until the process ends
    return *queue;
}

std::thread::id& main_thread_id() {
    static std::thread::id id;
    return id;
}

void schedule_drain();

gboolean drain(gpointer) {
    MainQueue& queue = main_queue();
    std::size_t budget;
    {
        std::lock_guard lock(queue.mutex);
        queue.drain_scheduled = false;
        budget = queue.items.size();
    }
    // Only what was queued on entry: a flood of posts must not starve input and drawing.
    while (budget-- > 0) {
        std::move_only_function<void()> item;
        bool schedule = false;
        {
            std::lock_guard lock(queue.mutex);
            if (queue.items.empty()) break;
            item = std::move(queue.items.front());
            queue.items.pop_front();
            if (!queue.items.empty() && !queue.drain_scheduled) schedule = queue.drain_scheduled = true;
        }
        if (schedule) schedule_drain();
        item();
    }
    return G_SOURCE_REMOVE;
}

void schedule_drain() {
    // Idle priority: input, WebKit's own messages and redraws go first, so a flood of posts
    // (a fast stream) delays them by at most one pass instead of freezing the window.
    g_idle_add(drain, nullptr);
}

}  // namespace

void post_to_main(std::move_only_function<void()> fn) {
    MainQueue& queue = main_queue();
    bool schedule = false;
    {
        std::lock_guard lock(queue.mutex);
        queue.items.push_back(std::move(fn));
        if (!queue.drain_scheduled) schedule = queue.drain_scheduled = true;
    }
    if (schedule) schedule_drain();
}

bool on_main_thread() { return main_thread_id() == std::this_thread::get_id(); }

void mark_main_thread() { main_thread_id() = std::this_thread::get_id(); }

Runtime::Runtime(unsigned threads) : max_workers_(std::max(1u, threads)) { workers_.reserve(max_workers_); }

Runtime::~Runtime() {
    std::vector<std::jthread> workers;
    {
        std::lock_guard lock(mutex_);
        for (auto& worker : workers_) worker.request_stop();
        workers.swap(workers_);
    }
    // The jthreads join as the vector is destroyed; queued tasks are dropped with the deque.
}

void Runtime::spawn(std::move_only_function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(task));
        if (queue_.size() > idle_ && workers_.size() < max_workers_)
            workers_.emplace_back([this](std::stop_token stop) { work(stop); });
    }
    ready_.notify_one();
}

void Runtime::work(std::stop_token stop) {
    // A name of its own: a thread starts with its creator's, and the main thread's is the
    // program's, which `ps`, `top` and `killall` look for.
    pthread_setname_np(pthread_self(), "task worker");
    while (true) {
        std::move_only_function<void()> task;
        {
            std::unique_lock lock(mutex_);
            ++idle_;
            ready_.wait(lock, stop, [this] { return !queue_.empty(); });
            --idle_;
            if (stop.stop_requested()) return;  // queued tasks are dropped
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        task();
    }
}

Runtime& runtime() {
    // Never destroyed: tasks may still run when the process ends, and the process ends with
    // _exit, so nothing would wait for them anyway.
    static Runtime* pool = new Runtime(std::max(2u, std::thread::hardware_concurrency()));
    return *pool;
}

void spawn(std::move_only_function<void()> task) { runtime().spawn(std::move(task)); }

}  // namespace vantrel::fw
