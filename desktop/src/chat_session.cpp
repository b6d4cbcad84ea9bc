#include "vantrel/desktop/chat_session.hpp"

#include <algorithm>
#include <utility>

namespace vantrel::desktop {

bool ChatSession::Chat::ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

bool ChatSession::Chat::send(const std::function<bool(std::string)>& send, std::string text) const {
    // Held across the send (which only queues the message), so that end() waits for it.
    std::lock_guard lock(mutex_);
    if (ended_) return false;
    return send(std::move(text));
}

void ChatSession::Chat::end() {
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
    }
    // After the mark: the chat that sees its cancel already finds itself ended.
    cancel_->fire();
}

ChatSession::Epoch ChatSession::current() const {
    std::lock_guard lock(mutex_);
    return epoch_;
}

std::shared_ptr<ChatSession::Chat> ChatSession::join(Epoch started_in, std::shared_ptr<fw::CancelSignal> cancel) {
    std::lock_guard lock(mutex_);
    if (started_in != epoch_) return nullptr;
    return running_.emplace_back(std::make_shared<Chat>(std::move(cancel)));
}

void ChatSession::leave(const Chat& chat) {
    std::lock_guard lock(mutex_);
    std::erase_if(running_, [&](const std::shared_ptr<Chat>& running) { return running.get() == &chat; });
}

void ChatSession::end() {
    std::vector<std::shared_ptr<Chat>> ending;
    {
        std::lock_guard lock(mutex_);
        ++epoch_;
        ending = std::exchange(running_, {});
    }
    for (const auto& chat : ending) chat->end();
}

}  // namespace vantrel::desktop
