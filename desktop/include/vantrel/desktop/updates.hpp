#pragma once
// Update check, install and the menu's interactive check with its native dialogs. The updater
// plugin reads the manifest, verifies and installs; this file decides when, keeps
// `pending_update` in step and turns outcomes into answers, progress messages and dialogs.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vantrel/fw/app.hpp"
#include "vantrel/fw/ipc.hpp"
#include "vantrel/fw/plugins/dialog.hpp"
#include "vantrel/fw/plugins/updater.hpp"
#include "vantrel/desktop/state.hpp"

namespace vantrel::desktop {

struct UpdateInfo {
    std::string version;
    std::string current_version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;  // display form, e.g. "2025-01-02 3:04:05.0 +00:00:00"
    bool forced = false;
};

struct UpdateCheckResult {
    std::string status;  // "available", "none" or "disabled"
    std::optional<std::string> reason;
    std::optional<UpdateInfo> info;
};
nlohmann::ordered_json to_json(const UpdateCheckResult& result);  // keys in field order

// A result, or one failure text.
using UpdateCheckOutcome = std::expected<UpdateCheckResult, std::string>;
using CheckDone = std::move_only_function<void(UpdateCheckOutcome)>;

// One check with the build's endpoint rules and public key; sets or clears `pending_update`
// ("available": the new update; "none" and "disabled": empty; a failure leaves it alone).
// Returns at once; `done` gets the outcome, on a worker thread or on the calling one.
void check_for_update(fw::AppHandle app, AppState& state, CheckDone done);
// The check once the configuration allows it: fetches `endpoint`'s manifest with `pubkey`.
void check_endpoint(AppState& state, const std::string& endpoint, std::string_view pubkey,
                    std::optional<std::string> ca_file, CheckDone done);
// The page command: the result as JSON, or the failure text.
using UpdateAnswer = std::move_only_function<void(std::expected<nlohmann::ordered_json, std::string>)>;
void check_update(fw::AppHandle app, AppState& state, UpdateAnswer answer);

// "2025-01-02T03:04:05Z" → "2025-01-02 3:04:05.0 +00:00:00"; nothing for a text that is not an
// RFC 3339 date-time.
std::optional<std::string> pub_date_display(std::string_view rfc3339);
// True when the manifest's "min_supported_version" is a version above `current_version`.
bool is_forced(const nlohmann::json& manifest, std::string_view current_version);
UpdateInfo update_info(const fw::updater::Update& update);

struct InstallProgressMessage {
    std::string event;  // "started", "progress", "downloaded" or "installed"
    std::uint64_t downloaded = 0;
    std::optional<std::uint64_t> total;
};
std::string to_json_text(const InstallProgressMessage& message);  // compact, keys in field order

inline constexpr std::string_view kNothingPendingText = "没有待安装的更新，请先检查更新";

// Installs the pending update over `program`, reporting through `send`; on success
// `pending_update` is emptied and "installed" sent. Everything of an install but the restart.
// Returns at once; `done` gets the outcome, on a worker thread or on the calling one.
using InstallDone = std::move_only_function<void(std::expected<void, std::string>)>;
void install_pending_update(AppState& state, const std::filesystem::path& program,
                            std::function<void(const InstallProgressMessage&)> send, InstallDone done);
// The page command: progress on `on_event`, then the restart; answers only a failure.
void install_update(fw::AppHandle app, AppState& state, fw::Channel on_event, UpdateAnswer answer);
// The menu's install: no progress; a failure shows the error dialog "更新失败".
void install_update_task(fw::AppHandle app);

// "当前 {current} → 新版本 {version}\n\n{notes}", notes cut to 400 characters.
std::string update_offer_text(const UpdateInfo& info);
// The dialog that reports a check's outcome (for "available": the offer).
fw::MessageDialog update_check_dialog(const UpdateCheckOutcome& outcome);
// The offer's answer: install when accepted; a refused forced update ends the program.
void update_offer_dialog_callback(fw::AppHandle app, bool forced, bool accepted);
// The menu item "check_update": one check, then its dialog; returns at once.
void interactive_update_check(fw::AppHandle app);

}  // namespace vantrel::desktop
