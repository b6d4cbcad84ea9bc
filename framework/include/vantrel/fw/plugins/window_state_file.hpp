#pragma once
// The saved window states (one record per window label) and their JSON file. No GTK here.

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "vantrel/fw/error.hpp"

namespace vantrel::fw {

// Geometry in logical pixels; the size and position are those of the window when it is neither
// maximized nor full-screen, so that leaving either state returns to them.
struct WindowState {
    int width = 0, height = 0;
    int x = 0, y = 0;
    bool maximized = false;
    bool visible = true;
    bool decorated = true;
    bool fullscreen = false;
    bool operator==(const WindowState&) const = default;
};

using WindowStates = std::map<std::string, WindowState, std::less<>>;  // by window label

// A text that is not a JSON object of records yields no states; a record with a missing or
// mistyped field is left out.
WindowStates parse_window_states(std::string_view json_text);
std::string window_states_json(const WindowStates& states);

// A missing or unreadable file yields no states.
WindowStates read_window_states(const std::filesystem::path& file);

// Replaces `file` whole with replace_file (files.hpp): readers see the old or the new contents,
// never a part. The folder is created when missing.
std::expected<void, Error> write_file_atomically(const std::filesystem::path& file,
                                                 std::string_view contents);

}  // namespace vantrel::fw
