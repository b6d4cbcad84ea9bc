#pragma once
// Framework-internal: how channel messages reach the page that created the channel. They wait
// in the page's outbox and go out in batches, one script per batch, one batch running in the page
// at a time; the answer to a call reaches the page after every message sent before it.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace vantrel::fw {

struct IpcPeer;

struct ChannelOutbox {
    std::mutex mutex;
    std::deque<std::string> waiting;  // "[channel id,message]" JSON texts, in the order sent
    std::uint64_t queued = 0;         // messages ever queued
    // [main] Messages handed to the page so far; whether a batch is running in the page; answers
    // waiting until `handed` reaches the number of messages queued before them.
    std::uint64_t handed = 0;
    bool delivering = false;
    std::deque<std::pair<std::uint64_t, std::function<void()>>> answers;
};

// [any thread] Queues one message, which must be JSON text, for the channel `channel_id` of the
// peer's page.
void queue_channel_message(const std::shared_ptr<IpcPeer>& peer, std::uint64_t channel_id, std::string json_text);

// [main] Runs `answer` as soon as every message queued for the peer until now has been handed to
// its page: at once when none waits.
void after_queued_messages(const std::shared_ptr<IpcPeer>& peer, std::function<void()> answer);

}  // namespace vantrel::fw
