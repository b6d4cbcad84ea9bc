#pragma once
// Remembers each window's size, position and state across runs in a JSON file in the
// application's configuration folder, and restores it when the window is created again.
// Page commands: "window-state/filename", "window-state/restore_state", "window-state/save_state".

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "vantrel/fw/app.hpp"
#include "vantrel/fw/plugins/window_state_file.hpp"

namespace vantrel::fw {

// Which parts of a window's state are saved and restored.
namespace state_flags {
inline constexpr std::uint32_t size = 1;
inline constexpr std::uint32_t position = 2;
inline constexpr std::uint32_t maximized = 4;
inline constexpr std::uint32_t visible = 8;
inline constexpr std::uint32_t decorations = 16;
inline constexpr std::uint32_t fullscreen = 32;
inline constexpr std::uint32_t all = 63;
}  // namespace state_flags

class WindowStatePlugin : public Plugin {
public:
    explicit WindowStatePlugin(std::string filename = ".window-state.json",
                               std::uint32_t flags = state_flags::all);
    ~WindowStatePlugin() override;

    std::string_view name() const override { return "window-state"; }
    void on_window_created(AppHandle app, WebviewWindow window) override;
    void on_exit(AppHandle app) override;
    bool on_command(AppHandle app, std::string_view command, Invoke& call) override;

    // [main] Records the open windows' state (the parts in `flags` and the plugin's flags) and
    // writes the file at once.
    std::expected<void, Error> save_state(AppHandle app, std::uint32_t flags);
    // [main] Applies the saved state of the window `label` (the parts in `flags` and the
    // plugin's flags). A window without saved state is left as it is.
    std::expected<void, Error> restore_state(AppHandle app, std::string_view label,
                                             std::uint32_t flags);

    const std::string& filename() const { return filename_; }
    std::filesystem::path file_path(AppHandle app) const;

private:
    struct Tracker;
    struct Writer;

    void load(AppHandle app);
    void record(Tracker& tracker, std::uint32_t flags);
    void schedule_save(Tracker& tracker);
    void save_later(AppHandle app);
    std::expected<void, Error> save_now(AppHandle app);
    Tracker* tracker(std::string_view label);

    std::string filename_;
    std::uint32_t flags_;
    // Main-thread state: the saved records (those of closed windows are kept as loaded) and
    // one tracker per open window.
    bool loaded_ = false;
    WindowStates states_;
    std::map<std::string, std::unique_ptr<Tracker>, std::less<>> trackers_;
    std::uint64_t generation_ = 0;  // of the last snapshot handed to the writer
    std::shared_ptr<Writer> writer_;
};

}  // namespace vantrel::fw
