// The permission manifests of the framework's page API and of its plugins. Every command has
// one "allow-" and one "deny-" permission; a manifest's default set is what a capability gets
// by naming "<manifest>:default".

#include <span>

#include "vantrel/fw/acl.hpp"

namespace vantrel::fw::acl {
namespace {

using Names = std::span<const std::string_view>;

// "set_focus" → "set-focus"
std::string kebab(std::string_view name) {
    // Copies the name and replaces only underscores, so any other character reaches the permission
    // identifier unchanged.
    std::string out(name);
    for (char& c : out)
        if (c == '_') c = '-';
    return out;
}

// The pair of permissions named after `name` that allow and deny `command`.
void add_pair(PermissionManifest& manifest, std::string_view name, std::string_view command) {
    // Both identifiers come from `name`, not `command`, so one command can gain extra pairs under
    // other names: the pair "ask" still allows or denies "message".
    std::string allow = "allow-" + kebab(name), deny = "deny-" + kebab(name);
    // The allow permission carries the command in its allowed list with nothing denied, and its
    // twin below carries it only in the denied list; `resolve` later files these under `allowed`
    // and `denied`, where a matching denial beats any grant.
    manifest.permissions.emplace(allow, CommandPermission{allow, {std::string(command)}, {}});
    manifest.permissions.emplace(deny, CommandPermission{deny, {}, {std::string(command)}});
}

// A manifest of the commands `default_commands` and `other_commands`, whose default set
// allows the first list.
PermissionManifest manifest(Names default_commands, Names other_commands = {}) {
    PermissionManifest result;
    // The default set is created even when `default_commands` is empty, because `expand` treats
    // "<manifest>:default" on a manifest without one as a broken table.
    result.default_set = PermissionSet{};
    for (const std::string_view command : default_commands) {
        add_command_permissions(result, command);
        // Members are bare identifiers such as "allow-app-version"; `expand` resolves a name
        // without a colon inside the manifest whose default set it is reading.
        result.default_set->permissions.push_back(allow_permission_id(command));
    }
    // These commands get their pair but stay out of the default set, so a capability must name
    // each one, for example "fw.windows:allow-minimize".
    for (const std::string_view command : other_commands) add_command_permissions(result, command);
    return result;
}

// ---- the page API's parts -----------------------------------------------------------

constexpr std::string_view kAppDefault[] = {
    "app_version", "app_name",          "app_identifier",  "framework_version",
    "bundle_type", "register_listener", "remove_listener", "supports_multiple_windows",
};
// Not in the default set of "fw.app"; each needs its own allow permission.
constexpr std::string_view kAppOther[] = {
    "show_app",         "hide_app",          "set_app_theme", "set_dock_visibility", "default_window_icon",
    "list_data_stores", "remove_data_store",
};

// Passed as the only list, so every events command is in the default set.
constexpr std::string_view kEvents[] = {"listen", "stop_listening", "emit", "emit_to"};

constexpr std::string_view kImages[] = {"new_image", "image_from_bytes", "image_from_path", "image_pixels",
                                        "image_size"};

constexpr std::string_view kMenus[] = {
    "create_menu",       "append_entries",     "prepend_entries",   "insert_entries",          "remove_entry",
    "remove_entry_at",   "list_entries",       "find_entry",        "show_context_menu",       "build_standard_menu",
    "use_as_app_menu",   "use_as_window_menu", "use_as_help_menu",  "use_as_window_list_menu", "entry_label",
    "set_entry_label",   "entry_enabled",      "set_entry_enabled", "set_entry_shortcut",      "entry_checked",
    "set_entry_checked", "set_entry_icon",
};

constexpr std::string_view kPaths[] = {"resolve_directory", "resolve_path",   "normalize_path", "join_paths",
                                       "directory_name",    "path_extension", "base_name",      "is_absolute_path"};

constexpr std::string_view kResources[] = {"close_resource"};

constexpr std::string_view kTrays[] = {
    "create_tray_icon",
    "find_tray_icon",
    "remove_tray_icon",
    "set_tray_image",
    "set_tray_image_template",
    "set_tray_menu",
    "set_tray_menu_on_left_click",
    "set_tray_tooltip",
    "set_tray_label",
    "set_tray_visible",
    "set_tray_image_folder",
    "tray_icon_rect",
};

constexpr std::string_view kWebviewsDefault[] = {"list_webviews", "webview_position", "webview_size",
                                                 "toggle_developer_tools"};
// Creating, moving and changing web views stays outside the default set, unlike the read-only
// queries above.
constexpr std::string_view kWebviewsOther[] = {
    "create_webview",          "create_webview_window",  "close_webview",
    "set_webview_position",    "set_webview_size",       "set_webview_focus",
    "set_webview_zoom",        "hide_webview",           "show_webview",
    "move_webview_to_window",  "set_webview_background", "clear_browsing_data",
    "set_webview_auto_resize", "print_webview",
};

// The default set: the queries a page needs to lay itself out, and the title bar's own
// maximize toggle.
constexpr std::string_view kWindowsDefault[] = {
    "list_windows",     "display_scale",  "content_position", "frame_position",
    "content_size",     "frame_size",     "is_fullscreen",    "is_minimized",
    "is_maximized",     "is_focused",     "is_decorated",     "is_resizable",
    "is_maximizable",   "is_minimizable", "is_closable",      "is_visible",
    "is_enabled",       "window_title",   "window_monitor",   "primary_monitor",
    "monitor_at_point", "list_monitors",  "pointer_position", "window_theme",
    "is_always_on_top", "activity_name",  "scene_identifier", "title_bar_toggle_maximize",
};
// The first five are granted to the application's pages beside the default set.
constexpr std::string_view kWindowsOther[] = {
    "start_dragging",
    "minimize",
    "toggle_maximize",
    "close",
    "set_focus",
    "create_window",
    "destroy_window",
    "center",
    "request_attention",
    "set_enabled",
    "set_resizable",
    "set_maximizable",
    "set_minimizable",
    "set_closable",
    "set_title",
    "maximize",
    "unmaximize",
    "restore",
    "show",
    "hide",
    "set_decorated",
    "set_shadow",
    "set_effects",
    "set_always_on_top",
    "set_always_on_bottom",
    "set_content_protected",
    "set_size",
    "set_min_size",
    "set_max_size",
    "set_size_limits",
    "set_position",
    "set_fullscreen",
    "set_focusable",
    "set_skip_taskbar",
    "set_cursor_grab",
    "set_cursor_visible",
    "set_cursor_icon",
    "set_cursor_position",
    "set_ignore_cursor_events",
    "start_resize_dragging",
    "set_progress",
    "set_badge_count",
    "set_badge_label",
    "set_overlay_icon",
    "set_icon",
    "set_on_all_workspaces",
    "set_title_bar_style",
    "set_theme",
    "set_background_color",
    "set_opacity",
};

// ---- plugins --------------------------------------------------------------------------

constexpr std::string_view kDialog[] = {"message", "save", "open"};

// The dialog plugin's page API sends its ask and confirm dialogs through "message", so
// their permissions allow (and deny) that command.
PermissionManifest dialog_manifest() {
    // All three dialog commands are in the default set; the ask and confirm pairs added next are
    // not, although "message", which they name, is already allowed by default.
    PermissionManifest result = manifest(kDialog);
    add_pair(result, "ask", "message");
    add_pair(result, "confirm", "message");
    return result;
}

constexpr std::string_view kUpdater[] = {"check_for_update", "download_update", "install_update",
                                         "download_and_install_update"};

constexpr std::string_view kWindowState[] = {"filename", "restore_state", "save_state"};

}  // namespace

// Must build the same identifier as `add_pair` does for a command's own pair, or a default set
// would name a permission that does not exist: "register_listener" gives "allow-register-listener"
// in both places.
std::string allow_permission_id(std::string_view command) { return "allow-" + kebab(command); }

void add_command_permissions(PermissionManifest& manifest, std::string_view command) {
    // The pair is named after the command itself.
    add_pair(manifest, command, command);
}

PermissionManifestMap platform_manifests() {
    PermissionManifestMap manifests;
    // Each key here becomes the prefix of its commands' keys, as in "fw.windows/minimize";
    // `dispatch` routes "fw.windows" and "fw.webviews" to the window code and every other prefix
    // to the plugin whose name equals it.
    manifests["fw.app"] = manifest(kAppDefault, kAppOther);
    manifests["fw.events"] = manifest(kEvents);
    manifests["fw.images"] = manifest(kImages);
    manifests["fw.menus"] = manifest(kMenus);
    manifests["fw.paths"] = manifest(kPaths);
    manifests["fw.resources"] = manifest(kResources);
    manifests["fw.trays"] = manifest(kTrays);
    manifests["fw.webviews"] = manifest(kWebviewsDefault, kWebviewsOther);
    manifests["fw.windows"] = manifest(kWindowsDefault, kWindowsOther);

    // The umbrella of the page API: no commands of its own, its default set is the parts'.
    PermissionManifest umbrella;
    umbrella.default_set = PermissionSet{};
    // Each entry names another manifest's default set, so resolving "fw:default" runs `expand` two
    // levels deep per command, well inside its limit of 8.
    for (const std::string_view part : {"fw.app", "fw.events", "fw.images", "fw.menus", "fw.paths", "fw.resources",
                                        "fw.trays", "fw.webviews", "fw.windows"})
        umbrella.default_set->permissions.push_back(std::string(part) + ":default");
    // The umbrella has no permissions of its own, so only "fw:default" can be named;
    // "fw:allow-..." ends in `broken_tables`.
    manifests["fw"] = std::move(umbrella);

    // These keys must equal the plugins' names, or permitted calls reach no plugin and are
    // rejected as not found.
    manifests["dialog"] = dialog_manifest();
    manifests["updater"] = manifest(kUpdater);
    manifests["window-state"] = manifest(kWindowState);
    return manifests;
}

}  // namespace vantrel::fw::acl
