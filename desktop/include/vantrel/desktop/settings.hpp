#pragma once
// The user's settings file, "settings.json" in the per-user configuration folder: the record
// it holds, the all-or-nothing load at set-up and the save after every setting change.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "vantrel/desktop/state.hpp"

namespace vantrel::desktop {

// The six settings as the file holds them, in file order. Absent fields fall back to their
// defaults at set-up; the record itself knows no defaults.
struct Persisted {
    std::optional<std::string> server_url, update_url;
    std::optional<bool> update_enabled;
    std::optional<std::string> startup_mode, web_entry_path, shell_theme;

    bool operator==(const Persisted&) const = default;
};

// The file's settings; every field absent when the file is missing, unreadable or not exactly
// of the accepted form. Never fails and never touches the file; temporary files that a save of
// an earlier, crashed process left beside it are removed.
Persisted load_settings(const std::filesystem::path& path);

// Writes the six settings of `state` to its settings path, replacing the file in one step
// (fw::replace_file: through a symbolic link, keeping the file's permission bits, durable once
// it returns). The failure is the I/O error's text.
std::expected<void, std::string> save_settings(AppState& state);

// An I/O error's user text: the system's message, untranslated whatever the locale, and its
// number, "Permission denied (os error 13)".
std::string io_error_text(std::error_code error);

}  // namespace vantrel::desktop
