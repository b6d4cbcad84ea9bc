#include "vantrel/desktop/navigation.hpp"

#include "vantrel/core/config.hpp"
#include "vantrel/desktop/setup.hpp"
#include "vantrel/desktop/updates.hpp"
#include "vantrel/build_values.hpp"

namespace vantrel::desktop {

namespace {

constexpr std::string_view shell_page = "index.html?shell=1";
constexpr std::string_view classic_page = "index.html?shell=1&mode=classic";
// The hub, told to say that the page shown before kept stopping.
constexpr std::string_view shell_page_after_crashes = "index.html?shell=1&crashed=1";

// The check waits on the network: it runs as a task of its own, never on the main thread.
void start_update_check(fw::AppHandle app) {
    app.spawn([app] { interactive_update_check(app); });
}

std::expected<void, std::string> show_local_page(fw::AppHandle app, std::string_view page) {
    auto window = main_window(app);
    if (!window) return std::unexpected(window.error());
    auto address = local_page_url(page);
    if (!address) return std::unexpected(address.error());
    if (auto shown = window->navigate(*address); !shown)
        return std::unexpected(framework_error_text(shown.error()));
    return {};
}

}  // namespace

// The web view serves the embedded pages under its own scheme, host "localhost".
std::expected<url::Url, std::string> local_page_url(std::string_view page_path) {
    while (page_path.starts_with('/')) page_path.remove_prefix(1);
    std::string address = std::string(build::LOCAL_ASSET_SCHEME) + "://localhost/" + std::string(page_path);
    auto parsed = url::parse(address);
    if (!parsed) return std::unexpected("本地页地址无效：" + parsed.error());
    return *parsed;
}

std::string build_web_app_url(AppState& state) {
    std::string server = state.server_url.read();
    std::string entry = state.web_entry_path.read();
    if (!entry.starts_with('/')) entry.insert(0, "/");
    return config::trim_trailing_slashes(server) + entry;
}

std::string server_origin(AppState& state) {
    std::string server = state.server_url.read();
    auto parsed = url::parse(server);
    if (!parsed) return server;
    std::string origin = parsed->scheme() + "://" + parsed->host().value_or("");
    if (parsed->port()) origin += ':' + std::to_string(*parsed->port());
    return origin;
}

std::expected<void, std::string> navigate_main_window(fw::AppHandle app, const url::Url& address) {
    auto window = main_window(app);
    if (!window) return std::unexpected(window.error());
    if (auto shown = window->navigate(address); !shown) return std::unexpected(framework_error_text(shown.error()));
    return {};
}

std::expected<void, std::string> show_shell_page(fw::AppHandle app) { return show_local_page(app, shell_page); }

std::expected<void, std::string> show_web_app(fw::AppHandle app, AppState& state) {
    // The address is judged before the window is looked up.
    auto address = url::parse(build_web_app_url(state));
    if (!address) return std::unexpected("网页地址无效：" + address.error());
    if (address->scheme() != "http" && address->scheme() != "https")
        return std::unexpected(std::string("网页地址仅支持 http/https"));
    return navigate_main_window(app, *address);
}

void show_hub_after_repeated_crash(fw::AppHandle, fw::WebviewWindow window) {
    if (auto address = local_page_url(shell_page_after_crashes)) (void)window.navigate(*address);
}

// The menu gives no feedback: a navigation that fails leaves the page as it was.
void on_menu_event(fw::AppHandle app, const fw::MenuEvent& event) {
    if (event.id == "open_web") {
        if (auto state = app.state<AppState>()) (void)show_web_app(app, *state);
    } else if (event.id == "open_shell") {
        (void)show_shell_page(app);
    } else if (event.id == "open_classic") {
        (void)show_local_page(app, classic_page);
    } else if (event.id == "check_update") {
        start_update_check(app);
    }
}

std::string framework_error_text(const fw::Error& error) { return error.text(); }

}  // namespace vantrel::desktop
