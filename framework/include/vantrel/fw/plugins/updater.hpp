#pragma once
// The updater: reads a release manifest over HTTPS, decides whether it offers a newer version,
// and installs a release by streaming its package beside the program file, checking its minisign
// signature and only then renaming it over the program. Nothing unverified ever replaces the
// program file. Every hop of both downloads, redirects included, is https, and both are bounded
// in size: a manifest, a package and the free disk space each have their limit.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vantrel/fw/app.hpp"

namespace vantrel::fw::updater {

struct UpdaterError {
    enum class Kind {
        InsecureEndpoint,  // not an https address, or a redirect to one
        Network,           // no answer, a broken body, a refused status, the timeout, an over-long package
        BadManifest,       // too large, not the JSON we expect, or no package for this platform
        BadSignature,      // the key or signature is malformed, foreign or does not verify
        Io,                // no room, or the package file or the replacement of the program failed
    };
    Kind kind;
    std::string text;
};
std::string updater_error_text(const UpdaterError& error);

// The platform key of the manifest's "platforms" object that this build installs.
inline constexpr std::string_view kPlatform = "linux-x86_64";

struct Update {
    std::string version;          // as the manifest writes it
    std::string current_version;  // the running program's
    std::optional<std::string> notes;
    std::optional<std::string> pub_date_rfc3339;
    std::string download_url;
    std::string signature;  // base64 of a .minisig file
    nlohmann::json raw_manifest;
    // What the install needs again: the key the check was given, its timeout and CA bundle.
    std::string pubkey;
    std::chrono::seconds timeout{20};
    std::optional<std::string> ca_file;
};

struct CheckSettings {
    std::string endpoint;  // https only
    std::string pubkey;    // base64 of a minisign public-key file
    std::string current_version;
    std::chrono::seconds timeout{20};  // the manifest's whole request; the package's idle time
    // A CA bundle to trust instead of the system's (tests); also used by the install.
    std::optional<std::string> ca_file;
};

// Fetches and reads the release manifest on the shared HTTP loop; no update when the manifest's
// version is not above the running one. `done` runs once, on a worker thread (at once on the
// calling thread for an endpoint that is not https).
using CheckDone = std::move_only_function<void(std::expected<std::optional<Update>, UpdaterError>)>;
void check(const CheckSettings& settings, CheckDone done);

// Run on the HTTP loop's thread, as the package arrives: keep them short.
using ChunkCallback = std::function<void(std::size_t size, std::optional<std::uint64_t> total)>;
using DownloadedCallback = std::move_only_function<void()>;
using InstallDone = std::move_only_function<void(std::expected<void, UpdaterError>)>;

// Downloads the package on the shared HTTP loop to a temporary file in `program`'s folder; then,
// on a worker thread, verifies its signature against the update's key (from the bytes as they
// were written, never by reading the file back by its name) and replaces `program` atomically,
// keeping its permission bits. The package may be no longer than its announced length, or 1 GiB
// without one, and is refused before the download when the folder has less free space than
// announced. A package that brings less than 1 KiB a second, on average over the update's
// timeout, is refused as stalled. Package files that crashed installs left beside `program` are
// removed first.
// `done` runs once, on a worker thread (at once on the calling thread when the download cannot
// start).
void download_and_install(const Update& update, const std::filesystem::path& program, ChunkCallback on_chunk,
                          DownloadedCallback on_downloaded, InstallDone done);

// An install replaces AppHandle::executable(), the program file as found at start. At start the
// plugin removes the package files that a crashed install left beside it; at quit, those of
// the installs still running.
class UpdaterPlugin : public Plugin {
public:
    std::string_view name() const override { return "updater"; }
    void on_setup(AppHandle app) override;
    void on_exit(AppHandle app) override;
};

}  // namespace vantrel::fw::updater
