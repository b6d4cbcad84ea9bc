#include "channel_delivery.hpp"

#include <malloc.h>

#include <algorithm>

#include "ipc_transport.hpp"
#include "vantrel/fw/runtime.hpp"

namespace vantrel::fw {

namespace {

// A batch carries at most this much (and at least one message), so that a burst reaches the page
// in pieces between which it can draw.
constexpr std::size_t batch_bytes = 64 * 1024;
// A batch that follows on the heels of the last one waits this long, for the same reason.
constexpr guint batch_pause_ms = 4;

using PeerRef = std::shared_ptr<IpcPeer>;

void deliver(const PeerRef& peer);

// [main] Runs the answers whose messages have all been handed over, in the order they came.
void release_answers(ChannelOutbox& outbox) {
    while (!outbox.answers.empty() && outbox.answers.front().first <= outbox.handed) {
        std::function<void()> answer = std::move(outbox.answers.front().second);
        outbox.answers.pop_front();
        answer();
    }
}

gboolean deliver_later(gpointer data) {
    deliver(*static_cast<PeerRef*>(data));
    return G_SOURCE_REMOVE;
}

void on_delivered(GObject* view, GAsyncResult* result, gpointer data) {
    auto* peer = static_cast<PeerRef*>(data);
    GError* error = nullptr;
    if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error))
        g_object_unref(value);
    g_clear_error(&error);
    ChannelOutbox& outbox = (*peer)->outbox;
    outbox.delivering = false;
    bool more = false;
    {
        std::lock_guard lock(outbox.mutex);
        more = !outbox.waiting.empty();
    }
    if (!more) {
        delete peer;
        return;
    }
    g_timeout_add_full(G_PRIORITY_DEFAULT, batch_pause_ms, deliver_later, peer,
                       [](gpointer data) { delete static_cast<PeerRef*>(data); });
}

// The gates that the outbox held, once it has drained below its low-water mark (called with
// its lock held); they are opened after the lock is released.
std::vector<std::shared_ptr<http::FlowGate>> caught_up(ChannelOutbox& outbox) {
    if (outbox.waiting_bytes >= outbox_low_water) return {};
    return std::exchange(outbox.held, {});
}

void open_all(const std::vector<std::shared_ptr<http::FlowGate>>& gates) {
    for (const auto& gate : gates) gate->open();
}

// The next batch taken from the outbox: a JSON array of [channel id, message] pairs ("" when
// none waits) and how many messages it holds.
std::pair<std::string, std::uint64_t> take_batch(ChannelOutbox& outbox) {
    std::string batch;
    std::uint64_t count = 0;
    std::vector<std::shared_ptr<http::FlowGate>> reading_on;
    {
        std::lock_guard lock(outbox.mutex);
        while (!outbox.waiting.empty() &&
               (count == 0 || batch.size() + outbox.waiting.front().size() < batch_bytes)) {
            batch += count++ == 0 ? '[' : ',';
            batch += outbox.waiting.front();
            outbox.waiting_bytes -= outbox.waiting.front().size();
            outbox.waiting.pop_front();
        }
        reading_on = caught_up(outbox);
    }
    open_all(reading_on);
    if (count > 0) batch += ']';
    return {std::move(batch), count};
}

// [main] Gives the memory that the process has freed back to the system. free() hands the system
// only what lies at the top of the heap: a page's messages, freed while later allocations stay
// above them, would keep their pages in the process for good. malloc_trim returns every whole
// free page. Runs once the main loop is idle; one pending run serves every request.
void give_back_freed_memory() {
    static bool pending = false;
    if (std::exchange(pending, true)) return;
    g_idle_add_full(G_PRIORITY_LOW, [](gpointer) -> gboolean {
        pending = false;
        malloc_trim(0);
        return G_SOURCE_REMOVE;
    }, nullptr, nullptr);
}

// [main] Hands the page the next batch, unless one is running there (its end brings the next):
// a batch runs until the page's deliver returns, or, when a handler held it back, until what it
// returned has settled. The batch travels as one JSON text, which the page reads far faster than
// the same values written as script. A page that is gone gets nothing: its messages are dropped.
void deliver(const PeerRef& peer) {
    ChannelOutbox& outbox = peer->outbox;
    if (outbox.delivering) return;
    if (!peer->alive.load()) return drop_outbox(peer);
    auto [batch, count] = take_batch(outbox);
    if (count > 0) {
        std::string script =
            "return window.__VANTREL_IPC__.deliver(" + json_text_of(nlohmann::json(std::move(batch))) + ");";
        outbox.handed += count;
        outbox.delivering = true;
        webkit_web_view_call_async_javascript_function(peer->view, script.data(), static_cast<gssize>(script.size()),
                                                       nullptr, nullptr, nullptr, nullptr, on_delivered,
                                                       new PeerRef(peer));
    }
    release_answers(outbox);
}

}  // namespace

void queue_channel_message(const PeerRef& peer, std::uint64_t channel_id, std::string json_text) {
    ChannelOutbox& outbox = peer->outbox;
    std::string message = "[" + std::to_string(channel_id) + "," + json_text + "]";
    bool first = false;
    {
        std::lock_guard lock(outbox.mutex);
        first = outbox.waiting.empty();
        outbox.waiting_bytes += message.size();
        outbox.waiting.push_back(std::move(message));
        ++outbox.queued;
    }
    // Later messages join this one before it goes out, or wait for the running batch's end.
    if (first) post_to_main([peer] { deliver(peer); });
}

void hold_while_behind(const PeerRef& peer, const std::shared_ptr<http::FlowGate>& gate) {
    ChannelOutbox& outbox = peer->outbox;
    std::lock_guard lock(outbox.mutex);
    // A page that is gone is never caught up with: its messages are dropped instead. (One that
    // goes after this look drops the outbox later, under this lock, and opens the gate then.)
    if (!peer->alive.load() || outbox.waiting_bytes <= outbox_high_water) return;
    gate->close();
    if (std::ranges::find(outbox.held, gate) == outbox.held.end()) outbox.held.push_back(gate);
}

void drop_outbox(const PeerRef& peer) {
    ChannelOutbox& outbox = peer->outbox;
    std::deque<std::string> dropped;
    std::vector<std::shared_ptr<http::FlowGate>> reading_on;
    {
        std::lock_guard lock(outbox.mutex);
        dropped.swap(outbox.waiting);
        outbox.waiting_bytes = 0;
        reading_on = std::exchange(outbox.held, {});
        outbox.handed = outbox.queued;
    }
    open_all(reading_on);
    release_answers(outbox);
    dropped.clear();
    give_back_freed_memory();
}

void after_queued_messages(const PeerRef& peer, std::function<void()> answer) {
    ChannelOutbox& outbox = peer->outbox;
    std::uint64_t queued = 0;
    {
        std::lock_guard lock(outbox.mutex);
        queued = outbox.queued;
    }
    outbox.answers.emplace_back(queued, std::move(answer));
    release_answers(outbox);
    if (!outbox.answers.empty()) deliver(peer);
}

}  // namespace vantrel::fw
