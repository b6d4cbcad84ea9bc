#include "vantrel/desktop/commands/chat.hpp"

#include <memory>
#include <mutex>
#include <utility>

#include "vantrel/core/json_text.hpp"
#include "vantrel/fw/runtime.hpp"
#include "vantrel/desktop/session.hpp"

namespace vantrel::desktop {

std::string to_json_text(const ChatStreamMessage& message) {
    nlohmann::ordered_json record;
    record["event"] = message.event;
    record["data"] = message.data;  // copied in the sorted order of the free-form value
    return record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void forward_chat_event(const ChatSink& on_event, const sse::SseEvent& event) {
    auto data = json_text::read(event.data);
    if (!data) return;
    on_event(to_json_text({event.event, std::move(*data)}));
}

namespace {

void stream_chat(AppState& state, ChatSession::Epoch session, const client::ApiClient& client,
                 const client::ChatRequest& req, const std::string& token, ChatSink on_event, Answer answer,
                 std::shared_ptr<http::FlowGate> gate) {
    // Installed before the request goes out: a cancel from here on is remembered by the signal,
    // and the stream then sends nothing, or ends at once. An older chat's signal is dropped
    // unfired; that chat runs to its end.
    auto cancel = std::make_shared<fw::CancelSignal>();
    auto chat = state.chats.join(session, cancel);
    if (!chat) return answer(nullptr);  // the session ended while the chat was starting
    state.active_chat.store(cancel);
    // Every message goes through the chat, which drops it once the session has ended.
    ChatSink sink = [chat, on_event = std::move(on_event)](std::string text) {
        return chat->send(on_event, std::move(text));
    };
    client.chat_stream(
        req, token, [sink](const sse::SseEvent& event) { forward_chat_event(sink, event); },
        [&state, chat, sink, answer = std::move(answer)](std::expected<client::StreamEnd, client::ApiError> end) mutable {
            state.chats.leave(*chat);
            if (chat->ended()) {
                // An ended chat has no effect any more: it leaves a newer chat's signal and
                // whatever token is stored now alone.
                std::lock_guard lock(state.active_chat.mutex());
                if (state.active_chat.value_locked() == chat->cancel()) state.active_chat.value_locked() = nullptr;
                return answer(nullptr);
            }
            // Emptied whichever signal it holds now, also a newer chat's.
            state.active_chat.store(nullptr);
            if (end && *end == client::StreamEnd::Cancelled) {
                sink(to_json_text({"aborted", nlohmann::json::object()}));
                return answer(nullptr);
            }
            if (end) return answer(nullptr);
            answer(std::unexpected(forget_rejected_token(state, std::move(end.error()))));
        },
        cancel->token(), std::move(gate));
}

}  // namespace

// The reply is read no faster than the page takes its messages: the transfer is held while the
// page's outbox is full, so a server that sends faster than the page shows costs no memory.
void chat_send(AppState& state, client::ChatRequest req, fw::Channel on_event, Answer answer) {
    auto gate = std::make_shared<http::FlowGate>();
    chat_send(state, std::move(req),
              ChatSink([on_event = std::move(on_event), gate](std::string text) {
                  const bool sent = on_event.send(std::move(text));
                  on_event.hold_while_behind(gate);
                  return sent;
              }),
              std::move(answer), gate);
}

void chat_send(AppState& state, client::ChatRequest req, ChatSink on_event, Answer answer,
               std::shared_ptr<http::FlowGate> gate) {
    // Read before the token: should the user sign out from here on, this chat ends with them.
    const ChatSession::Epoch session = state.chats.current();
    auto setup = build_api_client(state);
    if (!setup) return answer(std::unexpected(setup.error()));
    with_required_token(state, setup->account,
                        [&state, session, client = std::move(setup->client), req = std::move(req),
                         on_event = std::move(on_event),
                         answer = std::move(answer), gate = std::move(gate)](std::expected<std::string, std::string> token) mutable {
                            if (!token) return answer(std::unexpected(token.error()));
                            stream_chat(state, session, client, req, *token, std::move(on_event), std::move(answer),
                                        std::move(gate));
                        });
}

nlohmann::json chat_cancel(AppState& state) {
    std::lock_guard lock(state.active_chat.mutex());
    auto signal = std::exchange(state.active_chat.value_locked(), nullptr);
    if (signal) signal->fire();
    return nullptr;
}

}  // namespace vantrel::desktop
