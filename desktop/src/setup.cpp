#include "vantrel/desktop/setup.hpp"

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "vantrel/core/config.hpp"
#include "vantrel/desktop/navigation.hpp"
#include "vantrel/desktop/settings.hpp"
#include "vantrel/desktop/state.hpp"
#include "vantrel/core/text.hpp"
#include "vantrel/build_values.hpp"
#include "vantrel/desktop/session.hpp"

namespace vantrel::desktop {

namespace {

// The saved address when it is a valid one, else the built-in default, normalised when it can
// be (a build with a bad default still starts, with the text as given).
std::string initial_server_url(const std::optional<std::string>& saved) {
    if (saved) {
        if (auto normalized = config::normalize_server_url(*saved)) return *normalized;
    }
    std::string fallback = default_server_address();
    if (auto normalized = config::normalize_server_url(fallback)) return *normalized;
    return fallback;
}

std::shared_ptr<AppState> initial_state(std::filesystem::path settings_path) {
    Persisted saved = load_settings(settings_path);
    // Built in place (the fields hold locks) and filled before anyone else can see it.
    auto state = std::make_shared<AppState>();
    state->settings_path = std::move(settings_path);
    state->server_url.store(initial_server_url(saved.server_url));
    state->update_url.store(saved.update_url);
    state->update_enabled.store(saved.update_enabled);
    state->startup_mode.store(config::normalize_startup_mode(saved.startup_mode.value_or("web")));
    state->web_entry_path.store(config::normalize_web_entry_path(saved.web_entry_path.value_or("/home")));
    state->shell_theme.store(normalize_shell_theme(saved.shell_theme.value_or("system")));
    return state;
}

fw::Rgba background_for(const std::string& shell_theme) {
    if (shell_theme == "dark") return {18, 24, 36, 255};
    return {248, 250, 252, 255};
}

// Painted once: a later theme change shows from the next start. Failures only cost the colour.
void paint_background(fw::AppHandle app, AppState& state) {
    auto window = main_window(app);
    if (!window) return;
    fw::Rgba color = background_for(state.shell_theme.read());
    if (window->set_background_color(color)) (void)window->set_webview_background_color(color);
}

fw::Menu application_menu() {
    return fw::Menu{{fw::Submenu{"Vantrel",
                                 true,
                                 {fw::MenuItem{"open_web", "打开完整应用"},
                                  fw::MenuItem{"open_shell", "桌面壳（设置）"},
                                  fw::MenuItem{"open_classic", "经典对话（应急）"},
                                  fw::MenuSeparator{},
                                  fw::MenuItem{"check_update", "检查更新"},
                                  fw::QuitItem{"退出"}}}}};
}

}  // namespace

std::expected<void, fw::Error> setup_app(fw::AppHandle app) {
    auto state = initial_state(std::filesystem::path(app.config_dir()) / "settings.json");
    paint_background(app, *state);
    app.manage(state);
    // Whether the address has a token, known in memory before the page asks (the keychain's
    // own thread reads it, and waits there for a person at an unlock prompt).
    read_token_into_memory(*state);

    if (auto menu = app.set_menu(application_menu()); !menu) return std::unexpected(menu.error());
    app.on_menu_event(&on_menu_event);
    app.on_repeated_crash(&show_hub_after_repeated_crash);
    return {};
}

std::shared_ptr<AppState> state_of(fw::AppHandle app) {
    auto state = app.state<AppState>();
    if (!state) std::abort();
    return state;
}

std::expected<fw::WebviewWindow, std::string> main_window(fw::AppHandle app) {
    auto window = app.webview_window("main");
    if (!window) return std::unexpected(std::string("找不到主窗口"));
    return *window;
}

std::string default_server_address() { return std::string(build::DEFAULT_SERVER_URL); }

std::string normalize_shell_theme(std::string_view text) {
    std::string theme = text::ascii_lower(text::trim_white_space(text));
    if (theme == "dark" || theme == "system") return theme;
    return "default";
}

}  // namespace vantrel::desktop
