#pragma once
// What the session and command tests share: an application state pointed at the loopback test
// service, with that address's keychain entry cleared before and after each test, the session's
// stores waited for, and a thread-safe collector of a chat's channel messages.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vantrel/desktop/commands/account.hpp"
#include "vantrel/desktop/commands/chat.hpp"
#include "vantrel/desktop/session.hpp"
#include "vantrel/desktop/state.hpp"
#include "test_service.hpp"

namespace vantrel::desktop::testing {

// How long a test waits for another thread to reach a state. Only a hang waits this long: a
// hand-off that takes milliseconds on an idle machine may take seconds on a loaded one.
inline constexpr std::chrono::seconds kHangLimit{120};

// True once `condition` holds; false if it still does not after a time only a hang reaches.
template <class Condition>
bool eventually(Condition condition, std::chrono::seconds limit = kHangLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Stores the token as the program does (keychain, then memory) and waits until it is stored.
inline std::expected<void, std::string> store_in_session(AppState& state, const std::string& account,
                                                          std::string token) {
    std::promise<std::expected<void, std::string>> stored;
    auto done = stored.get_future();
    store_session_token(state, account, std::move(token),
                        [&stored](std::expected<void, std::string> result) { stored.set_value(std::move(result)); });
    return done.get();
}

// The service's port makes each test's account its own; an entry a failed earlier run left under
// a reused port is cleared first.
class CommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(service.start());
        account = service.url();
        state.server_url.store(account);
        delete_token(account);
    }
    void TearDown() override { delete_token(account); }

    // The alice of the test service, signed in.
    void store_alice_token() { ASSERT_TRUE(store_in_session(state, account, "token-alice").has_value()); }

    test_service::TestService service;
    AppState state;
    std::string account;
};

// The messages a chat sent to its channel, in order; any thread may send and wait.
class Messages {
public:
    ChatSink sink() {
        return [this](std::string text) {
            std::lock_guard lock(mutex_);
            texts_.push_back(std::move(text));
            arrived_.notify_all();
            return true;
        };
    }
    std::vector<std::string> all() const {
        std::lock_guard lock(mutex_);
        return texts_;
    }
    // True once at least `count` messages have arrived.
    bool wait_for(std::size_t count, std::chrono::seconds limit = kHangLimit) {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, limit, [&] { return texts_.size() >= count; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::string> texts_;
};

// Starts an asynchronous command with an answer callback and waits for its answer.
template <class Start>
CommandResult answer_of(Start start) {
    std::promise<CommandResult> promise;
    auto answer = promise.get_future();
    start([&promise](CommandResult result) { promise.set_value(std::move(result)); });
    return answer.get();
}

// The asynchronous commands, each waited for on the calling thread.
inline CommandResult login(AppState& state, const std::string& username, const std::string& password) {
    return answer_of([&](Answer answer) { desktop::login(state, username, password, std::move(answer)); });
}
inline CommandResult session(AppState& state) {
    return answer_of([&](Answer answer) { desktop::session(state, std::move(answer)); });
}
inline CommandResult list_conversations(AppState& state) {
    return answer_of([&](Answer answer) { desktop::list_conversations(state, std::move(answer)); });
}
inline CommandResult get_conversation(AppState& state, std::int64_t id) {
    return answer_of([&](Answer answer) { desktop::get_conversation(state, id, std::move(answer)); });
}
inline CommandResult chat_send(AppState& state, client::ChatRequest req, ChatSink on_event) {
    return answer_of(
        [&](Answer answer) { desktop::chat_send(state, std::move(req), std::move(on_event), std::move(answer)); });
}

// An answer as one comparable text: the JSON value, or "error: " and the text.
inline std::string shown(const CommandResult& answer) {
    return answer ? answer->dump() : "error: " + answer.error();
}

// A chat message for a new conversation.
inline client::ChatRequest chat_message(std::string text) {
    client::ChatRequest request;
    request.message = std::move(text);
    return request;
}

inline const std::string kAborted = R"({"event":"aborted","data":{}})";

}  // namespace vantrel::desktop::testing
