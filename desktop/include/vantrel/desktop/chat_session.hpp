#pragma once
// The chats of the signed-in user. Their session ends when the user signs out or the server
// address changes: every chat still running is then cancelled and mute (it sends its page
// nothing more, not even "aborted", and has no further effect), and a chat that was still
// starting never sends its request.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vantrel/fw/runtime.hpp"

namespace vantrel::desktop {

class ChatSession {
public:
    using Epoch = std::uint64_t;

    // One running chat of the session.
    class Chat {
    public:
        explicit Chat(std::shared_ptr<fw::CancelSignal> cancel) : cancel_(std::move(cancel)) {}
        const std::shared_ptr<fw::CancelSignal>& cancel() const { return cancel_; }
        // Whether the session it ran in has ended.
        bool ended() const;
        // Hands `text` to `send` unless the session has ended; false then. Once end() has
        // returned, no send of this chat is under way or starts.
        bool send(const std::function<bool(std::string)>& send, std::string text) const;

    private:
        friend class ChatSession;
        void end();  // marks the chat ended, then fires its cancel signal

        mutable std::mutex mutex_;
        bool ended_ = false;
        std::shared_ptr<fw::CancelSignal> cancel_;
    };

    // The session running now; a chat reads it before it reads its token.
    Epoch current() const;
    // Registers a chat that started in session `started_in`, with its cancel signal; nothing
    // when that session has ended since.
    std::shared_ptr<Chat> join(Epoch started_in, std::shared_ptr<fw::CancelSignal> cancel);
    // Unregisters a chat that has finished.
    void leave(const Chat& chat);
    // Ends the session: every registered chat is ended, and a chat that started before this
    // call and has not joined yet cannot join any more.
    void end();

private:
    mutable std::mutex mutex_;
    Epoch epoch_ = 0;
    std::vector<std::shared_ptr<Chat>> running_;
};

}  // namespace vantrel::desktop
