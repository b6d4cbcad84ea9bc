#include "vantrel/app_config/app_context.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "command_authority.hpp"
#include "vantrel/app_config/identity.hpp"
#include "product_icon.hpp"
#include "vantrel/app_config/update_trust.hpp"
#include "vantrel/build_values.hpp"

namespace vantrel::app_config {
namespace {

// A compiled-in constant that does not parse is a broken build: it unwinds like any other
// broken invariant, so the context thread's guard ends start-up with exit code 101.
[[noreturn]] void broken_constant(std::string_view what) {
    throw std::logic_error("broken compiled-in configuration: " + std::string(what));
}

// The one window, as a definition that sets only its label would be, but for seven settings:
// the title, the size, the minimum size, the overlay title bar, its hidden title, the inset of
// the window controls and the background shown until the page paints.
fw::WindowDefinition main_window() {
    fw::WindowDefinition window;
    window.label = "main";
    window.title = std::string(kProductName);
    window.size = {1180, 800};
    window.min_size = fw::LogicalSize{720, 480};
    window.title_bar_style = fw::TitleBarStyle::Overlay;
    window.hidden_title = true;
    window.controls_inset = fw::LogicalPosition{14, 18};
    window.background_color = fw::Rgba{248, 250, 252, 255};  // #f8fafc
    return window;
}

// Scripts come only from the page's own origin (the inline boot script is admitted by the
// hash the framework adds when serving), images also from data URLs, and the only
// connection is the command channel.
std::string content_security_policy() {
    const std::string directives[] = {
        "default-src 'self'",
        "script-src 'self'",
        "style-src 'self' 'unsafe-inline'",
        "img-src 'self' data:",
        "connect-src ipc: " + std::string(build::IPC_ORIGIN),
    };
    std::string policy;
    for (const std::string& directive : directives) {
        if (!policy.empty()) policy += "; ";
        policy += directive;
    }
    return policy;
}

fw::AppConfig app_config() {
    fw::AppConfig config;
    config.product_name = std::string(kProductName);
    config.version = std::string(kVersion);
    config.identifier = std::string(kIdentifier);
    config.windows = {main_window()};
    config.csp = content_security_policy();
    config.freeze_prototype = false;
    // The front-end development server; the program as built serves the embedded files.
    auto dev_url = url::parse("http://localhost:1420/");
    if (!dev_url) broken_constant("development address: " + dev_url.error());
    config.dev_url = std::move(*dev_url);
    config.frontend_dir = "../dist";
    config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                           "icons/icon.ico"};
    // No update address is compiled in: the application passes one with each check.
    config.plugin_config.emplace("updater", nlohmann::ordered_json{
                                                {"endpoints", nlohmann::ordered_json::array()},
                                                {"pubkey", std::string(update_trust::public_key())},
                                                {"requireSignedVersion", false},
                                            });
    return config;
}

fw::PackageMetadata package_metadata() {
    auto version = semver::parse(kVersion);
    if (!version) broken_constant("version \"" + std::string(kVersion) + "\" does not parse");
    return {std::string(kProductName), std::move(*version), "", "Vantrel 桌面客户端", "vantrel-desktop"};
}

}  // namespace

fw::AppContext build_app_context(fw::EmbeddedAssetTable assets) {
    fw::AppContext context;
    context.config = app_config();
    context.assets = std::make_unique<fw::EmbeddedAssetTable>(std::move(assets));
    context.package = package_metadata();
    context.authority = command_authority();
    context.default_window_icon = {product_icon_rgba(), product_icon_size, product_icon_size};
    context.app_icon = std::nullopt;
    context.api_scripts = fw::global_api_scripts();
    return context;
}

}  // namespace vantrel::app_config
