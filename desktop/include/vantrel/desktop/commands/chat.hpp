#pragma once
// The chat commands: chat_send streams one reply to the page event by event; chat_cancel stops
// the chat that started last. Between them stands AppState::active_chat, the running chat's
// cancel signal.

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "vantrel/core/client.hpp"
#include "vantrel/desktop/commands/result.hpp"
#include "vantrel/fw/ipc.hpp"
#include "vantrel/core/sse.hpp"
#include "vantrel/desktop/state.hpp"

namespace vantrel::desktop {

// One message of the chat's channel: the server's event name (or "aborted" after a cancel) and
// its data parsed as JSON (an empty object for "aborted").
struct ChatStreamMessage {
    std::string event;
    nlohmann::json data;
};
// Compact JSON, "event" before "data"; data's object members in sorted key order.
std::string to_json_text(const ChatStreamMessage& message);

// Where a chat's messages go: takes the message's JSON text, answers whether it was delivered.
using ChatSink = std::function<bool(std::string json_text)>;

// Sends the message and returns; the reply's events go to on_event as they arrive (from the
// HTTP loop's thread, in order). Answers null when the reply ended or was cancelled (then after
// one "aborted" message) or its session ended (then without another message), or the error text.
// With a gate, the reply is read only while it is open (the channel form closes its own while
// the page is behind).
void chat_send(AppState& state, client::ChatRequest req, fw::Channel on_event, Answer answer);
void chat_send(AppState& state, client::ChatRequest req, ChatSink on_event, Answer answer,
               std::shared_ptr<http::FlowGate> gate = nullptr);
// Fires the signal of the chat that started last, if it is still running; answers null.
nlohmann::json chat_cancel(AppState& state);

// Sends the event as a ChatStreamMessage when its data is JSON; drops it silently otherwise (a
// "[DONE]" marker, plain text). A failed send is ignored: the stream goes on.
void forward_chat_event(const ChatSink& on_event, const sse::SseEvent& event);

}  // namespace vantrel::desktop
