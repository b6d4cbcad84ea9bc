// Each body reads or stores one AppState field at a time and never holds a lock while it calls
// the keychain, the settings file or the helpers that take locks themselves. A setter stores
// first and saves second: when the save fails its text is the answer, the new value stays in
// memory, and the next successful save of any setting writes it.

#include "vantrel/desktop/commands/settings.hpp"  // this folder's: the command bodies

#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "vantrel/desktop/settings.hpp"  // the settings file: save_settings
#include "vantrel/core/config.hpp"
#include "vantrel/app_config/identity.hpp"
#include "vantrel/desktop/navigation.hpp"
#include "or_null.hpp"
#include "vantrel/desktop/setup.hpp"
#include "vantrel/core/text.hpp"
#include "vantrel/desktop/update_config.hpp"
#include "vantrel/app_config/update_trust.hpp"
#include "vantrel/core/url.hpp"
#include "vantrel/build_values.hpp"
#include "vantrel/desktop/session.hpp"
#include "vantrel/fw/startup_marks.hpp"

namespace vantrel::desktop {

namespace {

constexpr std::string_view kDeployMode = "saas";

nlohmann::json update_config_answer(const EffectiveUpdateConfig& update) {
    nlohmann::json answer;
    answer["auto_update"] = update.auto_update;
    answer["endpoint"] = or_null(update.endpoint);
    answer["reason"] = or_null(update.reason);
    return answer;
}

CommandResult null_or(std::expected<void, std::string> result) {
    if (!result) return std::unexpected(std::move(result.error()));
    return nullptr;
}

}  // namespace

nlohmann::json get_settings(AppState& state) {
    // One copy of the address serves server_url, cleartext and has_token, so those three agree.
    const std::string server_url = state.server_url.read();
    const EffectiveUpdateConfig update = effective_update_config(state);

    nlohmann::json answer;
    answer["server_url"] = server_url;
    answer["default_server_url"] = default_server_address();
    answer["cleartext"] = config::is_plain_http_url(server_url);
    answer["deploy_mode"] = kDeployMode;
    fw::startup_mark("has_token lookup");
    answer["has_token"] = has_token(state, server_url);  // from memory: never the keychain here
    fw::startup_mark("has_token answered");
    answer["auto_update"] = update.auto_update;
    answer["update_reason"] = or_null(update.reason);
    answer["update_endpoint"] = or_null(update.endpoint);
    answer["update_default_url"] = build::DEFAULT_UPDATE_ENDPOINT;
    answer["update_override_url"] = or_null(state.update_url.read());
    answer["update_user_enabled"] = or_null(state.update_enabled.read());
    answer["update_has_pubkey"] = !text::trim_white_space(update_trust::public_key()).empty();
    answer["version"] = app_config::kVersion;
    answer["startup_mode"] = state.startup_mode.read();
    answer["web_entry_path"] = state.web_entry_path.read();
    answer["web_app_url"] = build_web_app_url(state);
    answer["shell_theme"] = state.shell_theme.read();
    answer["overlay_title_bar"] = true;
    return answer;
}

CommandResult set_server_url(AppState& state, const std::string& url) {
    auto normalized = config::normalize_server_url(url);
    if (!normalized) return std::unexpected(config::display(normalized.error()));
    std::string previous;
    {
        std::lock_guard lock(state.server_url.mutex());
        previous = std::exchange(state.server_url.value_locked(), *normalized);
    }
    // Another server is another sign-in: the chats of the one before end here.
    if (*normalized != previous) state.chats.end();
    // The new address's session is whatever the keychain holds for it: read it afresh.
    read_token_into_memory(state);
    if (auto saved = save_settings(state); !saved) return std::unexpected(std::move(saved.error()));

    nlohmann::json answer;
    answer["cleartext"] = config::is_plain_http_url(*normalized);
    answer["server_url"] = *normalized;
    answer["web_app_url"] = build_web_app_url(state);
    return answer;
}

CommandResult set_startup_mode(AppState& state, const std::string& mode) {
    std::string normalized = config::normalize_startup_mode(mode);
    state.startup_mode.store(normalized);
    if (auto saved = save_settings(state); !saved) return std::unexpected(std::move(saved.error()));
    return nlohmann::json{{"startup_mode", std::move(normalized)}};
}

CommandResult set_web_entry_path(AppState& state, const std::string& path) {
    std::string normalized = config::normalize_web_entry_path(path);
    state.web_entry_path.store(normalized);
    if (auto saved = save_settings(state); !saved) return std::unexpected(std::move(saved.error()));
    return nlohmann::json{{"web_app_url", build_web_app_url(state)}, {"web_entry_path", std::move(normalized)}};
}

CommandResult set_shell_theme(AppState& state, const std::string& theme) {
    // Only stored: the window keeps its background until the next start paints it by theme.
    std::string normalized = normalize_shell_theme(theme);
    state.shell_theme.store(normalized);
    if (auto saved = save_settings(state); !saved) return std::unexpected(std::move(saved.error()));
    return nlohmann::json{{"shell_theme", std::move(normalized)}};
}

CommandResult set_update_config(AppState& state, const std::optional<std::string>& url,
                                std::optional<bool> enabled) {
    // A refused address changes nothing, not even the switch sent with it.
    std::optional<std::string> override_url;
    if (url) {
        std::string_view trimmed = text::trim_white_space(*url);
        if (!trimmed.empty()) {
            auto validated = config::validate_update_url(trimmed);
            if (!validated) return std::unexpected(config::display(validated.error()));
            override_url = std::move(*validated);
        }
    }
    // Both are set on every call: an absent `url` removes the override, an absent `enabled`
    // makes the switch "never set" (which counts as on).
    state.update_url.store(std::move(override_url));
    state.update_enabled.store(enabled);
    if (auto saved = save_settings(state); !saved) return std::unexpected(std::move(saved.error()));
    // An update found under the old configuration may come from an endpoint no longer trusted.
    state.pending_update.take();
    return update_config_answer(effective_update_config(state));
}

nlohmann::json logout(AppState& state) {
    state.chats.end();
    forget_session_token(state, state.server_url.read());
    return nullptr;
}

void desktop_sync_session(AppState& state, const std::string& token, Answer answer) {
    std::string_view trimmed = text::trim_white_space(token);
    if (trimmed.empty()) return answer(std::unexpected("空令牌"));
    store_session_token(state, state.server_url.read(), std::string(trimmed),
                        [answer = std::move(answer)](std::expected<void, std::string> stored) mutable {
                            if (!stored) return answer(std::unexpected(std::move(stored.error())));
                            answer(nlohmann::json{{"has_token", true}, {"ok", true}});
                        });
}

nlohmann::json desktop_clear_session(AppState& state) {
    state.chats.end();
    forget_session_token(state, state.server_url.read());
    return {{"ok", true}};
}

nlohmann::json get_desktop_bridge_info(AppState& state) {
    nlohmann::json answer;
    answer["version"] = app_config::kVersion;
    answer["overlay_title_bar"] = true;
    answer["shell_theme"] = state.shell_theme.read();
    answer["server_url"] = state.server_url.read();
    return answer;
}

CommandResult open_web_app(fw::AppHandle app, AppState& state) { return null_or(show_web_app(app, state)); }

CommandResult open_shell(fw::AppHandle app) { return null_or(show_shell_page(app)); }

CommandResult navigate_web_path(fw::AppHandle app, AppState& state, const std::string& path) {
    // The path always starts with "/" below, so it can add segments, a query or a fragment to
    // the server's origin but never change its scheme, host or port.
    const std::string target_path = path.starts_with('/') ? path : "/" + path;
    const std::string address = config::trim_trailing_slashes(server_origin(state)) + target_path;

    auto parsed = url::parse(address);
    if (!parsed) return std::unexpected("地址无效：" + parsed.error());
    if (parsed->scheme() != "http" && parsed->scheme() != "https") return std::unexpected("仅支持 http/https");
    // The origin is read again: the address may have changed on another thread meanwhile.
    if (!address.starts_with(server_origin(state))) return std::unexpected("路径超出当前服务器");

    return null_or(navigate_main_window(app, *parsed));
}

}  // namespace vantrel::desktop
