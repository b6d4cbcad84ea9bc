#pragma once
// Framework-internal: how channel messages reach the page that created the channel. They wait
// in the page's outbox and go out in batches, one script per batch, one batch running in the page
// at a time; the answer to a call reaches the page after every message sent before it. The
// outbox is bounded: above its high-water mark the transfers that feed the page are held until
// it has drained below its low-water mark.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vantrel/core/http.hpp"

namespace vantrel::fw {

struct IpcPeer;

// The most message text that waits for one page before the transfers that feed it are held, and
// the level it must drain below before they read on. 1 MiB is sixteen full delivery batches: the
// page never waits on a held socket, and a server that sends faster than the page takes its
// messages costs the program no more than this per page (and the one piece of the socket's data
// that crossed it).
inline constexpr std::size_t outbox_high_water = std::size_t{1} << 20;
inline constexpr std::size_t outbox_low_water = outbox_high_water / 4;

struct ChannelOutbox {
    std::mutex mutex;
    std::deque<std::string> waiting;  // "[channel id,message]" JSON texts, in the order sent
    std::size_t waiting_bytes = 0;    // their sizes, summed
    std::uint64_t queued = 0;         // messages ever queued
    std::vector<std::shared_ptr<http::FlowGate>> held;  // closed until the page catches up
    // [main] Messages handed to the page so far; whether a batch is running in the page; answers
    // waiting until `handed` reaches the number of messages queued before them.
    std::uint64_t handed = 0;
    bool delivering = false;
    std::deque<std::pair<std::uint64_t, std::function<void()>>> answers;
};

// [any thread] Queues one message, which must be JSON text, for the channel `channel_id` of the
// peer's page.
void queue_channel_message(const std::shared_ptr<IpcPeer>& peer, std::uint64_t channel_id, std::string json_text);

// [any thread] Back-pressure for a transfer that feeds the peer's page: when more than the
// outbox's high-water mark waits, closes `gate` until the outbox has drained below its low-water
// mark or the page is gone.
void hold_while_behind(const std::shared_ptr<IpcPeer>& peer, const std::shared_ptr<http::FlowGate>& gate);

// [main] Runs `answer` as soon as every message queued for the peer until now has been handed to
// its page: at once when none waits.
void after_queued_messages(const std::shared_ptr<IpcPeer>& peer, std::function<void()> answer);

// [main] The peer's page is gone (its `alive` is false already): its messages are dropped, the
// transfers held for it read on (their messages now go nowhere), and the memory freed with them
// is given back to the system.
void drop_outbox(const std::shared_ptr<IpcPeer>& peer);

}  // namespace vantrel::fw
