#pragma once
// Low-level file writing shared by the files the program replaces whole (the settings, the
// saved window states, the program file on update). No GTK here.

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace vantrel::fw {

// Writes all of `data` to `fd`, retrying short and interrupted writes; false (with errno set)
// when a write fails.
bool write_all(int fd, std::string_view data);

// Flushes `folder` itself to disk, so a rename into it survives a crash. Best effort: a folder
// that cannot be opened or flushed is left as it is.
void sync_folder(const std::filesystem::path& folder);

// Replaces the file at `path` whole, so that readers and a later start see the old or the new
// contents, never a part, whenever the process or the machine stops. The contents go to a
// temporary file beside it, named "<file name>.XXXXXX.tmp", which is flushed to disk and renamed
// over the file; then the folder is flushed, so that the rename itself survives a power cut.
// A symbolic link at `path` is followed: its final target is replaced and the link stays. The
// replaced file keeps its permission bits; a new file gets the usual 0666 less the umask. Its
// folder must exist. Temporary files that earlier, crashed writers left beside the file are
// removed first (see remove_leftover_temporaries).
std::expected<void, std::error_code> replace_file(const std::filesystem::path& path, std::string_view contents);

// Removes the temporary files of replace_file that a writer left beside the file at `path`
// (following a symbolic link as replace_file does) when it died before its rename. Only regular
// files named exactly "<file name>.XXXXXX.tmp" go, with six letters or digits in place of the
// X, and only when no live writer holds them: a writer keeps its temporary file locked until
// the rename. Best effort: what cannot be checked or removed stays.
void remove_leftover_temporaries(const std::filesystem::path& path);

}  // namespace vantrel::fw
