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
    auto setup = build_api_client(state);
    if (!setup) return answer(std::unexpected(setup.error()));
    auto token = require_token(setup->account);
    if (!token) return answer(std::unexpected(token.error()));

    // Installed before the request goes out: a cancel from here on is remembered by the signal,
    // and the stream then sends nothing, or ends at once. An older chat's signal is dropped
    // unfired; that chat runs to its end.
    auto cancel = std::make_shared<fw::CancelSignal>();
    state.active_chat.store(cancel);
    setup->client.chat_stream(
        req, *token, [on_event](const sse::SseEvent& event) { forward_chat_event(on_event, event); },
        [&state, on_event, answer = std::move(answer)](std::expected<client::StreamEnd, client::ApiError> end) mutable {
            // Emptied whichever signal it holds now, also a newer chat's.
            state.active_chat.store(nullptr);
            if (end && *end == client::StreamEnd::Cancelled) {
                on_event(to_json_text({"aborted", nlohmann::json::object()}));
                return answer(nullptr);
            }
            if (end) return answer(nullptr);
            answer(std::unexpected(forget_rejected_token(state, std::move(end.error()))));
        },
        cancel->token(), std::move(gate));
}

nlohmann::json chat_cancel(AppState& state) {
    std::lock_guard lock(state.active_chat.mutex());
    auto signal = std::exchange(state.active_chat.value_locked(), nullptr);
    if (signal) signal->fire();
    return nullptr;
}

}  // namespace vantrel::desktop
