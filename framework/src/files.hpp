#pragma once
// Low-level file writing shared by the files the framework replaces whole (the saved window
// states, the program file on update). No GTK here.

#include <filesystem>
#include <string_view>

namespace vantrel::fw {

// Writes all of `data` to `fd`, retrying short and interrupted writes; false (with errno set)
// when a write fails.
bool write_all(int fd, std::string_view data);

// Flushes `folder` itself to disk, so a rename into it survives a crash. Best effort: a folder
// that cannot be opened or flushed is left as it is.
void sync_folder(const std::filesystem::path& folder);

}  // namespace vantrel::fw
