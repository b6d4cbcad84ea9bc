#pragma once
// The compiled-in application context the builder consumes whole: identity, window
// definitions, content security policy, plugin settings, embedded page files, icon, page-side
// API scripts and the command authority.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vantrel/fw/acl.hpp"
#include "vantrel/core/semver.hpp"
#include "vantrel/core/url.hpp"

namespace vantrel::fw {

struct Rgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
    bool operator==(const Rgba&) const = default;
};

struct LogicalSize {
    double width = 0, height = 0;
    bool operator==(const LogicalSize&) const = default;
};

struct LogicalPosition {
    double x = 0, y = 0;
    bool operator==(const LogicalPosition&) const = default;
};

enum class TitleBarStyle { Visible, Transparent, Overlay };

// One window, as the framework creates it at start-up. Defaults are those of a definition that
// sets nothing but its label.
struct WindowDefinition {
    std::string label = "main";
    bool create = true;
    std::string page = "index.html";  // path inside the embedded files
    std::string title = "app";
    LogicalSize size{800, 600};
    std::optional<LogicalSize> min_size;
    std::optional<LogicalSize> max_size;
    std::optional<LogicalPosition> position;
    bool center = false;
    bool resizable = true, maximizable = true, minimizable = true, closable = true;
    bool visible = true, focus = true, focusable = true;
    bool decorations = true, shadow = true;
    TitleBarStyle title_bar_style = TitleBarStyle::Visible;
    bool hidden_title = false;
    std::optional<LogicalPosition> controls_inset;
    std::optional<Rgba> background_color;
    bool drag_drop_enabled = true;
    bool use_https_scheme = false;
    bool maximized = false, fullscreen = false, transparent = false;
    bool always_on_top = false, always_on_bottom = false, visible_on_all_workspaces = false;
    bool skip_taskbar = false, content_protected = false;
    bool incognito = false, zoom_hotkeys_enabled = false, browser_extensions_enabled = false;
    bool link_previews = true, form_autofill = true;
    bool javascript_enabled = true;

    bool operator==(const WindowDefinition&) const = default;
};

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowDefinition> windows;
    std::optional<std::string> csp;
    bool freeze_prototype = false;
    std::optional<url::Url> dev_url;
    std::string frontend_dir;
    std::vector<std::string> bundle_icons;
    std::map<std::string, nlohmann::ordered_json> plugin_config;
};

struct EmbeddedFile {
    std::string_view path;                 // "/index.html", "/assets/index-<hash>.js", ...
    std::span<const std::uint8_t> brotli;  // compressed bytes (constant data)
};

struct EmbeddedAssetTable {
    std::vector<EmbeddedFile> files;
    std::vector<std::string_view> global_script_hashes;  // admitted in every page
    std::map<std::string_view, std::vector<std::string_view>> page_script_hashes;  // by page path
};

struct PackageMetadata {
    std::string display_name;
    semver::Version version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct DefaultWindowIcon {
    std::span<const std::uint8_t> rgba;  // width * height * 4 bytes, constant data
    std::uint32_t width = 32, height = 32;
};

// Page-side scripts run at the start of every page of the main window, in order.
struct GlobalApiScripts {
    std::vector<std::string_view> scripts;
};

// The framework's four page-side API scripts (its core page API, then the dialog, updater and
// window-state plugins'), constant data of the framework; the compiled-in context carries them.
GlobalApiScripts global_api_scripts();

struct AppContext {
    AppConfig config;
    std::unique_ptr<EmbeddedAssetTable> assets;
    DefaultWindowIcon default_window_icon;
    std::optional<DefaultWindowIcon> app_icon;
    PackageMetadata package;
    acl::CommandAuthority authority;
    GlobalApiScripts api_scripts;
};

}  // namespace vantrel::fw
