#pragma once
// The package file of an install. It is created beside the program under a name of mkstemp's
// making (".<program>.update-XXXXXX"), filled chunk by chunk (each chunk written, hashed for the
// signature check and counted against the size limit in one step), verified, and renamed over
// the program only while its path still names the file that was written. A quit removes the
// files of the installs still running; a later start or install removes what a crashed process
// left behind.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "plugins/update_signature.hpp"
#include "plugins/updater.hpp"

namespace vantrel::fw::updater {

// The most a package whose answer announces no length may write beside the program: a release
// of this program is some tens of MiB, so 1 GiB leaves room to grow while a broken or hostile
// server cannot fill the disk.
inline constexpr std::uint64_t kPackageLimitWithoutLength = std::uint64_t{1} << 30;

class PackageDownload {
public:
    // Prepares the download of a package that is to replace `program` (which must exist; the
    // package gets its permission bits). `announced` is the answer's Content-Length, if it has
    // one: the package may be no longer than that, and it is refused before anything is written
    // when the program's folder has less free space.
    static std::expected<PackageDownload, UpdaterError> begin(const std::filesystem::path& program,
                                                              std::optional<std::uint64_t> announced,
                                                              PackageSignature signature);

    PackageDownload(PackageDownload&&) noexcept;
    PackageDownload& operator=(PackageDownload&&) noexcept;
    ~PackageDownload();  // removes the package file unless it was installed

    // The next chunk of the package body: written to the package file, hashed for the signature
    // check and counted against the size limit. A chunk that would pass the limit is refused
    // whole, so the file never holds more than the limit.
    std::expected<void, UpdaterError> consume(std::string_view chunk);

    // After the last chunk: checks the signature, gives the file the program's permission bits
    // and renames it over the program, provided the package file's path still names the file
    // that was written.
    std::expected<void, UpdaterError> install();

private:
    struct State;
    explicit PackageDownload(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Removes the package files beside `program` that an earlier process left when it crashed:
// only regular files named exactly like a package file of this program, and none that a
// running install (of this or another process) still holds.
void remove_stale_packages(const std::filesystem::path& program);

// Removes the package files of the installs still running in this process; they fail
// afterwards instead of installing. Called when the program quits.
void remove_unfinished_packages();

}  // namespace vantrel::fw::updater
