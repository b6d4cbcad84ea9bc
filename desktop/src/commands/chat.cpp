#include "commands/chat.hpp"

#include <memory>
#include <mutex>
#include <utility>

#include "json_text.hpp"
#include "runtime.hpp"
#include "session.hpp"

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

CommandResult chat_send(AppState& state, client::ChatRequest req, const fw::Channel& on_event) {
    return chat_send(state, std::move(req), ChatSink([&on_event](std::string text) {
                         return on_event.send(std::move(text));
                     }));
}

CommandResult chat_send(AppState& state, client::ChatRequest req, const ChatSink& on_event) {
    auto setup = build_api_client(state);
    if (!setup) return std::unexpected(setup.error());
    auto token = require_token(setup->account);
    if (!token) return std::unexpected(token.error());

    // Installed before the request goes out: a cancel from here on is remembered by the signal,
    // and the stream then sends nothing, or stops at its next wait. An older chat's signal is
    // dropped unfired; that chat runs to its end.
    auto cancel = std::make_shared<fw::CancelSignal>();
    state.active_chat.store(cancel);
    auto end = setup->client.chat_stream(
        req, *token, [&on_event](const sse::SseEvent& event) { forward_chat_event(on_event, event); }, cancel->token());
    // Emptied whichever signal it holds now, also a newer chat's.
    state.active_chat.store(nullptr);

    if (end && *end == client::StreamEnd::Cancelled) {
        on_event(to_json_text({"aborted", nlohmann::json::object()}));
        return nullptr;
    }
    if (end) return nullptr;
    return std::unexpected(forget_rejected_token(state, std::move(end.error())));
}

nlohmann::json chat_cancel(AppState& state) {
    std::lock_guard lock(state.active_chat.mutex());
    auto signal = std::exchange(state.active_chat.value_locked(), nullptr);
    if (signal) signal->fire();
    return nullptr;
}

}  // namespace vantrel::desktop
