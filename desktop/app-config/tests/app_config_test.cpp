// The compiled-in context as the framework receives it: identity, the main window, the
// policy text, the updater settings, package metadata, icon, and the permission tables.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <string>

#include "vantrel/app_config/app_context.hpp"
#include "vantrel/app_config/update_trust.hpp"
#include "vantrel/build_values.hpp"

namespace fw = vantrel::fw;
namespace acl = vantrel::fw::acl;
namespace build = vantrel::build;

namespace {

// Only the address of this array matters: ConstantDataIsReferencedNotCopied expects the built
// asset table's file entry to point at these very bytes, so no test reads their content.
constexpr std::uint8_t kPageBytes[] = {0x8b, 0x02, 0x80, 0x68, 0x69, 0x03};

// One page with one global and one per-page script hash; build_app_context moves the table into
// storage owned by the context, where ConstantDataIsReferencedNotCopied counts these entries back.
fw::EmbeddedAssetTable sample_assets() {
    fw::EmbeddedAssetTable assets;
    assets.files = {{"/index.html", kPageBytes}};
    assets.global_script_hashes = {"'sha256-AAAA'"};
    assets.page_script_hashes = {{"/index.html", {"'sha256-BBBB'"}}};
    return assets;
}

const fw::AppContext& context() {
    // A function-local static, so the context is built once on first use and shared by every test;
    // if building throws, the static stays unset and the next call tries again.
    static const fw::AppContext built = vantrel::app_config::build_app_context(sample_assets());
    return built;
}

TEST(AppConfig, Identity) {
    const fw::AppConfig& config = context().config;
    EXPECT_EQ(config.product_name, "Vantrel");
    // The expected version is a literal, as in PackageMetadata, so a change to the build's version
    // needs both tests updated.
    EXPECT_EQ(config.version, "1.1.0");
    EXPECT_EQ(config.identifier, "com.vantrel.desktop");
    EXPECT_FALSE(config.freeze_prototype);
    ASSERT_TRUE(config.dev_url);
    EXPECT_EQ(config.dev_url->serialize(), "http://localhost:1420/");
    EXPECT_EQ(config.frontend_dir, "../dist");
    EXPECT_EQ(config.bundle_icons,
              (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                        "icons/icon.icns", "icons/icon.ico"}));
}

TEST(AppConfig, MainWindowDiffersFromADefaultDefinitionInSevenSettings) {
    ASSERT_EQ(context().config.windows.size(), 1u);
    fw::WindowDefinition window = context().config.windows[0];
    EXPECT_EQ(window.label, "main");
    EXPECT_EQ(window.page, "index.html");
    EXPECT_EQ(window.title, "Vantrel");
    EXPECT_EQ(window.size, (fw::LogicalSize{1180, 800}));
    EXPECT_EQ(window.min_size, (fw::LogicalSize{720, 480}));
    EXPECT_EQ(window.title_bar_style, fw::TitleBarStyle::Overlay);
    EXPECT_TRUE(window.hidden_title);
    EXPECT_EQ(window.controls_inset, (fw::LogicalPosition{14, 18}));
    EXPECT_EQ(window.background_color, (fw::Rgba{248, 250, 252, 255}));
    EXPECT_FALSE(window.max_size);
    EXPECT_FALSE(window.position);
    EXPECT_FALSE(window.center);

    // Put the seven back: what remains is a definition that sets nothing but its label.
    const fw::WindowDefinition defaults;
    // Resetting exactly these seven fields and comparing whole definitions makes any further field
    // set by main_window fail here, so a new window setting means updating this list and the
    // test's name.
    window.title = defaults.title;
    window.size = defaults.size;
    window.min_size = defaults.min_size;
    window.title_bar_style = defaults.title_bar_style;
    window.hidden_title = defaults.hidden_title;
    window.controls_inset = defaults.controls_inset;
    window.background_color = defaults.background_color;
    EXPECT_EQ(window, defaults);
}

TEST(AppConfig, ContentSecurityPolicy) {
    // The exact text pins both the order of the directives and the "; " separator, so reordering
    // the array in content_security_policy fails this test.
    EXPECT_EQ(context().config.csp,
              "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
              "img-src 'self' data:; connect-src ipc: " +
                  std::string(build::IPC_ORIGIN));
}

TEST(AppConfig, UpdaterSettingsHoldNoEndpoint) {
    const auto& plugins = context().config.plugin_config;
    ASSERT_EQ(plugins.size(), 1u);
    // The key is read from update_trust rather than written out, so the test holds whichever trust
    // source is linked.
    const std::string key(vantrel::update_trust::public_key());
    // ordered_json keeps insertion order, so dump prints the keys in the order app_config emplaced
    // them; the empty endpoints array shows no update address is compiled in.
    EXPECT_EQ(plugins.at("updater").dump(),
              "{\"endpoints\":[],\"pubkey\":\"" + key + "\",\"requireSignedVersion\":false}");
}

TEST(AppContext, PackageMetadata) {
    const fw::PackageMetadata& package = context().package;
    EXPECT_EQ(package.display_name, "Vantrel");
    EXPECT_EQ(package.version.to_string(), "1.1.0");
    // The two versions come by separate paths, a plain copy of kVersion and a semver parse printed
    // back, so this also checks that the version text survives that round trip.
    EXPECT_EQ(package.version.to_string(), context().config.version);
    EXPECT_EQ(package.authors, "");
    EXPECT_EQ(package.description, "Vantrel 桌面客户端");
    EXPECT_EQ(package.package_name, "vantrel-desktop");
}

TEST(AppContext, ConstantDataIsReferencedNotCopied) {
    const fw::AppContext& built = context();
    ASSERT_TRUE(built.assets);
    ASSERT_EQ(built.assets->files.size(), 1u);
    // Pointer equality, not content: the asset table keeps a view into kPageBytes.
    EXPECT_EQ(built.assets->files[0].brotli.data(), kPageBytes);
    EXPECT_EQ(built.assets->page_script_hashes.at("/index.html").size(), 1u);

    const fw::DefaultWindowIcon& icon = built.default_window_icon;
    EXPECT_EQ(icon.width, 32u);
    EXPECT_EQ(icon.height, 32u);
    EXPECT_EQ(icon.rgba.size(), 4096u);
    // A second build points at the same pixels.
    EXPECT_EQ(vantrel::app_config::build_app_context({}).default_window_icon.rgba.data(), icon.rgba.data());
    EXPECT_FALSE(built.app_icon);

    const auto& scripts = built.api_scripts.scripts;
    ASSERT_EQ(scripts.size(), 4u);
    const auto framework_scripts = fw::global_api_scripts().scripts;
    // Each script must share its data pointer with the framework's own list, so the context holds
    // views of that text rather than copies.
    for (std::size_t i = 0; i < scripts.size(); ++i) EXPECT_EQ(scripts[i].data(), framework_scripts[i].data());
}

TEST(AppContext, IconIsARoundedSquareWithARing) {
    const auto pixels = context().default_window_icon.rgba;
    const auto at = [&](int x, int y) {
        const std::uint8_t* p = &pixels[(y * 32 + x) * 4];
        return std::array<int, 4>{p[0], p[1], p[2], p[3]};
    };
    // Pixel (0, 0): its samples lie 49 to 55 units from the corner centre on both axes, and 49² +
    // 49² = 4802 exceeds 56² = 3136, so none is covered and alpha is 0.
    EXPECT_EQ(at(0, 0)[3], 0);                                           // rounded-off corner
    // Row 0 takes the top colour exactly; its samples sit at least 121 units above the centre at
    // 128, beyond the outer ring radius of 76, so none is white.
    EXPECT_EQ(at(16, 0), (std::array<int, 4>{0x1f, 0x3a, 0x6b, 255}));   // navy top edge
    // Row 31 divides by size - 1 = 31 to reach the bottom colour exactly; its samples, 49 to 55
    // units past far = 200 on the straight run, stay within the 56-unit corner radius.
    EXPECT_EQ(at(16, 31), (std::array<int, 4>{0x2d, 0x4f, 0x8f, 255}));  // lighter bottom edge
    // Pixel (24, 16): samples at x 193 to 199 and y 129 to 135 lie at squared distances 4226 to
    // 5090 from the centre, all between 52² = 2704 and 76² = 5776, so every one is white.
    EXPECT_EQ(at(24, 16), (std::array<int, 4>{255, 255, 255, 255}));     // the ring
    EXPECT_EQ(at(16, 16)[3], 255);                                       // navy inside the ring
    // The centre pixel's samples lie under 10 units from the centre, inside the inner radius, so
    // it is pure gradient navy, whose red never exceeds 0x2d.
    EXPECT_LT(at(16, 16)[0], 64);
}

// ---- permission tables --------------------------------------------------------------------

constexpr std::string_view kAppCommands[] = {
    "chat_cancel",
    "chat_send",
    "check_update",
    "desktop_clear_session",
    "desktop_sync_session",
    "get_conversation",
    "get_desktop_bridge_info",
    "get_settings",
    "install_update",
    "list_conversations",
    "login",
    "logout",
    "navigate_web_path",
    "open_shell",
    "open_web_app",
    "session",
    "set_server_url",
    "set_shell_theme",
    "set_startup_mode",
    "set_update_config",
    "set_web_entry_path",
};

TEST(CommandAuthority, ManifestsAndTheirSizes) {
    const acl::CommandAuthority& authority = context().authority;
    // Thirteen manifests come from platform_manifests and one from the application; '_' sorts
    // before lowercase letters, so the application's key comes first.
    ASSERT_EQ(authority.manifests.size(), 14u);
    EXPECT_EQ(authority.manifests.begin()->first, "__app__");  // sorts first
    std::size_t permissions = 0;
    for (const auto& [key, manifest] : authority.manifests) permissions += manifest.permissions.size();
    EXPECT_EQ(permissions, 392u);

    const acl::PermissionManifest& app = authority.manifests.at("__app__");
    // Allow and deny for each of the 21 commands make 42, with no default set.
    EXPECT_EQ(app.permissions.size(), 42u);
    EXPECT_FALSE(app.default_set);
    for (const std::string_view command : kAppCommands) {
        std::string name(command);
        std::replace(name.begin(), name.end(), '_', '-');
        EXPECT_EQ(app.permissions.at("allow-" + name).allow, std::vector<std::string>{std::string(command)});
        EXPECT_EQ(app.permissions.at("deny-" + name).deny, std::vector<std::string>{std::string(command)});
    }
}

TEST(CommandAuthority, AllowedKeysByGroup) {
    const acl::CommandAuthority& authority = context().authority;
    // 21 application commands plus the 104 framework and plugin keys counted below make 125;
    // nothing is denied because the grant names only allow permissions.
    EXPECT_EQ(authority.allowed.size(), 125u);
    EXPECT_TRUE(authority.denied.empty());
    std::map<std::string, int> groups;
    for (const auto& [key, grants] : authority.allowed) {
        const auto slash = key.find('/');
        ++groups[slash == std::string::npos ? "(application)" : key.substr(0, slash)];
    }
    EXPECT_EQ(groups, (std::map<std::string, int>{{"(application)", 21},
                                                  {"fw.app", 8},
                                                  {"fw.events", 4},
                                                  {"fw.images", 5},
                                                  {"fw.menus", 22},
                                                  {"fw.paths", 8},
                                                  {"fw.resources", 1},
                                                  {"fw.trays", 12},
                                                  {"fw.webviews", 5},
                                                  {"fw.windows", 33},
                                                  {"dialog", 3},
                                                  {"window-state", 3}}));
    for (const std::string_view command : kAppCommands) EXPECT_TRUE(authority.allowed.contains(command)) << command;
    // The keys the framework's own code answers.
    for (const std::string_view key :
         {"fw.windows/start_dragging", "fw.windows/minimize", "fw.windows/toggle_maximize", "fw.windows/close",
          "fw.windows/is_maximized", "fw.windows/set_focus", "fw.webviews/set_webview_focus", "dialog/message",
          "dialog/open", "dialog/save", "window-state/filename", "window-state/restore_state",
          "window-state/save_state"})
        EXPECT_TRUE(authority.allowed.contains(key)) << key;
}

TEST(CommandAuthority, SixGrantsPerKeyInOrder) {
    const std::string domain(build::PRODUCT_DOMAIN);
    const std::vector<std::string> remotes = {"https://" + domain + "/*", "https://*." + domain + "/*",
                                              "http://localhost:*/*", "http://127.0.0.1:*/*",
                                              "http://" + std::string(build::LOCAL_ASSET_HOST) + "/*"};
    std::size_t grants_total = 0;
    for (const auto& [key, grants] : context().authority.allowed) {
        // fw.windows/is_maximized is reached through two of the granted permissions, so its run of
        // six grants appears twice.
        const std::size_t groups = key == "fw.windows/is_maximized" ? 2 : 1;
        ASSERT_EQ(grants.size(), 6 * groups) << key;
        grants_total += grants.size();
        for (std::size_t i = 0; i < grants.size(); ++i) {
            const acl::CommandGrant& grant = grants[i];
            // Within each run of six, the first five follow the capability's remote patterns in
            // their listed order and the sixth is the local grant.
            if (i % 6 < 5) {
                EXPECT_EQ(grant.origin, acl::CommandGrant::Origin::Remote) << key;
                ASSERT_TRUE(grant.remote) << key;
                EXPECT_EQ(grant.remote->source(), remotes[i % 6]) << key;
            } else {
                EXPECT_EQ(grant.origin, acl::CommandGrant::Origin::Local) << key;
            }
            ASSERT_EQ(grant.window_patterns.size(), 1u);
            EXPECT_EQ(grant.window_patterns[0].source(), "main");
            EXPECT_TRUE(grant.webview_patterns.empty());
            EXPECT_FALSE(grant.scope_id);
        }
    }
    // 124 keys with 6 grants plus is_maximized with 12: 744 + 12 = 756.
    EXPECT_EQ(grants_total, 756u);  // one window pattern per grant; five of six carry a URL pattern
}

TEST(CommandAuthority, PagesOfTheProductReachTheApplicationsCommands) {
    const acl::CommandAuthority& authority = context().authority;
    const auto page = vantrel::url::parse("https://chat." + std::string(build::PRODUCT_DOMAIN) + "/c/1");
    ASSERT_TRUE(page);
    EXPECT_TRUE(authority.permits("chat_send", {"main", false, &*page}));
    EXPECT_TRUE(authority.permits("set_server_url", {"main", true, nullptr}));
    // Every grant names only the window main, so the same page in another window is refused.
    EXPECT_FALSE(authority.permits("chat_send", {"other", false, &*page}));
    // No updater permission appears in the grant, so the plugin's own command key is absent from
    // the allowed table.
    EXPECT_FALSE(authority.permits("updater/install_update", {"main", true, nullptr}));
}

}  // namespace
