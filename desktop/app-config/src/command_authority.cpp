#include "command_authority.hpp"

#include <string>
#include <string_view>

#include "vantrel/build_values.hpp"

namespace vantrel::app_config {
namespace {

namespace acl = fw::acl;

// The commands of the dispatcher. A command added there needs its place here too, or no page
// can call it.
constexpr std::string_view kCommands[] = {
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

// Allow/deny for each command; no default set, so the grant of rights names each command.
acl::PermissionManifest app_manifest() {
    acl::PermissionManifest manifest;
    for (const std::string_view command : kCommands) acl::add_command_permissions(manifest, command);
    return manifest;
}

// The application's pages (served from the embedded files) and the product's own sites, in
// the window "main": the application's commands, the framework's default page API, the
// window commands of the page's own title strip, web view focus, and the dialog and
// window-state plugins. Nothing of the updater plugin: pages update only through
// check_update and install_update.
acl::Capability grant_of_rights() {
    const std::string domain(build::PRODUCT_DOMAIN);
    acl::Capability capability;
    capability.windows = {"main"};
    capability.local = true;
    capability.remote_patterns = {
        "https://" + domain + "/*",
        "https://*." + domain + "/*",
        "http://localhost:*/*",
        "http://127.0.0.1:*/*",
        "http://" + std::string(build::LOCAL_ASSET_HOST) + "/*",
    };
    for (const std::string_view command : kCommands)
        capability.permissions.push_back(std::string(acl::app_manifest_key) + ":" + acl::allow_permission_id(command));
    for (const char* permission : {
             "fw:default",
             "fw.windows:allow-close",
             "fw.windows:allow-minimize",
             "fw.windows:allow-set-focus",
             "fw.windows:allow-start-dragging",
             "fw.windows:allow-toggle-maximize",
             "fw.windows:allow-is-maximized",
             "fw.webviews:allow-set-webview-focus",
             "dialog:default",
             "window-state:default",
         })
        capability.permissions.emplace_back(permission);
    return capability;
}

}  // namespace

acl::CommandAuthority command_authority() {
    acl::PermissionManifestMap manifests = acl::platform_manifests();
    manifests.emplace(acl::app_manifest_key, app_manifest());
    return acl::resolve(std::move(manifests), grant_of_rights());
}

}  // namespace vantrel::app_config
