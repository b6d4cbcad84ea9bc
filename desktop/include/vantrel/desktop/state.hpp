#pragma once
// The application state every command, task and hook shares. Each field but the settings path
// sits behind its own lock, held only to copy, swap or derive a value. Where several are held
// together they are taken in this order and released in reverse: server_url, update_url,
// update_enabled, startup_mode, web_entry_path, shell_theme. pending_update, active_chat and
// chats and tokens are only ever locked alone.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vantrel/desktop/chat_session.hpp"
#include "vantrel/fw/runtime.hpp"

namespace vantrel::fw::updater {
struct Update;  // an update found by the updater plugin
}

namespace vantrel::desktop {

// One field and its lock. `read` copies, `store` replaces, `take` empties.
template <class T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}

    T read() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void store(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }
    T take() {
        std::lock_guard lock(mutex_);
        return std::exchange(value_, T{});
    }
    // For the few steps that hold several locks in the lock order, or act under the lock.
    std::mutex& mutex() const { return mutex_; }
    T& value_locked() { return value_; }
    const T& value_locked() const { return value_; }

private:
    mutable std::mutex mutex_;
    T value_{};
};

// What the program knows of one keychain account's token (session.hpp keeps it): read from the
// keychain once, then kept current by the program's own stores and deletes.
struct KnownToken {
    bool known = false;               // `token` is what the keychain holds
    std::optional<std::string> token;  // the token, or none stored
    bool reading = false;             // a read of the keychain is on its way
    std::uint64_t writes = 0;         // stores and deletes asked for so far
    // Who waits for the read's token.
    std::vector<std::move_only_function<void(std::optional<std::string>)>> waiting;
};
// Per account. Shared with the keychain calls under way, which may end after the state.
using KnownTokens = Guarded<std::map<std::string, KnownToken>>;

struct AppState {
    std::filesystem::path settings_path;  // fixed at set-up
    Guarded<std::string> server_url;
    Guarded<std::optional<std::string>> update_url;
    Guarded<std::string> startup_mode;
    Guarded<std::string> web_entry_path;
    Guarded<std::string> shell_theme;
    Guarded<std::shared_ptr<const fw::updater::Update>> pending_update;
    Guarded<std::shared_ptr<fw::CancelSignal>> active_chat;
    ChatSession chats;  // every running chat of the signed-in user, with its own lock
    Guarded<std::optional<bool>> update_enabled;
    const std::shared_ptr<KnownTokens> tokens = std::make_shared<KnownTokens>();
};

}  // namespace vantrel::desktop
