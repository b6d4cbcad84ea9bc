#pragma once
// The application state every command, task and hook shares. Each field but the settings path
// sits behind its own lock, held only to copy, swap or derive a value. Where several are held
// together they are taken in this order and released in reverse: server_url, update_url,
// update_enabled, startup_mode, web_entry_path, shell_theme. pending_update, active_chat and
// chats are only ever locked alone.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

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
};

}  // namespace vantrel::desktop
