#pragma once
// The bridge into the hosted web application: after every finished load of a trusted page the
// desktop evaluates a short script there that hands over the keychain login and the theme,
// defines window.__VANTREL_DESKTOP__ (the page's way to call desktop commands) and installs
// the desktop's keyboard shortcuts.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app.hpp"
#include "state.hpp"
#include "url.hpp"

namespace vantrel::desktop {

// Whether a page may receive the bridge: the product's domain and its subdomains, localhost
// and 127.0.0.1, the configured server's own origin (port aside), and the local pages.
bool bridge_origin_allowed(const url::Url& page, AppState& state);

// The script for one injection into a page of `origin` (the origin that was checked, in the
// form of location.origin); each argument is written as a JSON literal (null when absent). The
// script does nothing in a document of any other origin.
std::string bridge_script(std::string_view origin, const std::optional<std::string>& token,
                          const std::optional<nlohmann::json>& user, const std::string& theme,
                          std::string_view version);

// The task spawned for every finished page load of the main window, given the document that
// finished: checks it, gathers the login, and evaluates the script in the main window only if
// that document is still the one shown, with no load started since. Fails silently.
void inject_desktop_bridge(fw::AppHandle app, fw::PageDocument page);

}  // namespace vantrel::desktop
