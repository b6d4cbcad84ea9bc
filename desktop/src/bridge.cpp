#include "vantrel/desktop/bridge.hpp"

#include <memory>
#include <mutex>
#include <utility>

#include "vantrel/app_config/identity.hpp"
#include "vantrel/desktop/session.hpp"
#include "vantrel/desktop/setup.hpp"
#include "vantrel/build_values.hpp"

namespace vantrel::desktop {

namespace {

// One self-contained function, called with the five JSON literals (origin, token, user, theme,
// version); it leaves nothing in the page's global scope but the names the hosted application
// reads. It runs only in a document of the origin that was checked: an evaluation can still
// land in a document that replaced the checked one on its way into the page. The page's own
// login always wins: stored items are only ever filled when empty.
constexpr std::string_view kBridgeFunction = R"js(function (origin, token, user, theme, version) {
  "use strict";
  if (window.location.origin !== origin) return;
  function isEmpty(key) {
    const value = window.localStorage.getItem(key);
    return value === null || value === "";
  }
  try {
    if (token !== null && isEmpty("tq_token")) {
      window.localStorage.setItem("tq_token", token);
      if (user) window.localStorage.setItem("tq_user", JSON.stringify(user));
    }
    if (token && user && window.localStorage.getItem("tq_token") === token && isEmpty("tq_user")) {
      window.localStorage.setItem("tq_user", JSON.stringify(user));
    }
    // The theme is a nicety: a page without media queries or storage still gets the bridge.
    try {
      if (theme === "dark" || theme === "default") {
        if (isEmpty("wendro-theme")) window.localStorage.setItem("wendro-theme", theme);
      } else if (theme === "system") {
        const dark = typeof window.matchMedia === "function" &&
          window.matchMedia("(prefers-color-scheme: dark)").matches;
        if (isEmpty("wendro-theme")) window.localStorage.setItem("wendro-theme", dark ? "dark" : "default");
      }
    } catch (_) {}
    // The framework's page API: the internal IPC object first, then the public one.
    let invoke = null;
    try {
      const ipc = window.__VANTREL_IPC__;
      const api = window.vantrel;
      let target = null;
      if (ipc && typeof ipc.invoke === "function") target = ipc.invoke.bind(ipc);
      else if (api && typeof api.invoke === "function") target = api.invoke.bind(api);
      if (target) {
        invoke = function (command, args) {
          return target(command, args === undefined ? {} : args);
        };
      }
    } catch (_) {}
    function noBridge() { return Promise.reject(new Error("no bridge")); }
    const platformText = ((window.navigator && window.navigator.platform) || "").toLowerCase();
    window.__VANTREL_DESKTOP__ = {
      version: version,
      bridge: true,
      overlayTitleBar: true,
      platform: platformText.includes("mac") ? "macos" : "windows",
      invoke: invoke,
      syncSession: function (t, u) {
        return invoke ? invoke("desktop_sync_session", { token: t, user: u }) : Promise.resolve(null);
      },
      clearSession: function () {
        return invoke ? invoke("desktop_clear_session") : Promise.resolve(null);
      },
      checkUpdate: function () { return invoke ? invoke("check_update") : noBridge(); },
      openShell: function () { return invoke ? invoke("open_shell") : noBridge(); },
      navigatePath: function (path) {
        return invoke ? invoke("navigate_web_path", { path: path }) : noBridge();
      },
    };
    document.documentElement.setAttribute("data-vantrel-desktop", "1");
    document.documentElement.setAttribute("data-overlay-titlebar", "1");
    // Once per window object: a later injection into the same page adds no second listener.
    if (!window.__VANTREL_DESKTOP_KEYS__) {
      window.__VANTREL_DESKTOP_KEYS__ = true;
      window.addEventListener("keydown", function (event) {
        const key = typeof event.key === "string" ? event.key.toLowerCase() : "";
        const modifier = event.metaKey || event.ctrlKey;
        function raise(type) { window.dispatchEvent(new CustomEvent(type)); }
        if (modifier && key === "n") {
          event.preventDefault();
          if (invoke) invoke("navigate_web_path", { path: "/workspace" });
          else raise("vantrel:desktop-new-chat");
        } else if (modifier && key === ",") {
          event.preventDefault();
          if (invoke) invoke("navigate_web_path", { path: "/profile" });
          else raise("vantrel:desktop-settings");
        } else if (modifier && key === "k") {
          raise("vantrel:desktop-command-palette");
        } else if (key === "escape") {
          raise("vantrel:stop-generation");
        }
      }, true);
    }
  } catch (error) {
    console.warn("[Vantrel desktop bridge]", error);
  }
})js";

// A JSON text usable as a script literal; the texts here are UTF-8 already (keychain reads
// and parsed answers), the replacement only keeps a stray byte from ending the injection.
std::string json_literal(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool is_http(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

}  // namespace

bool bridge_origin_allowed(const url::Url& page, AppState& state) {
    if (is_http(page.scheme())) {
        const std::string host = page.host().value_or("");
        const std::string domain(build::PRODUCT_DOMAIN);
        if (host == domain || host == "localhost" || host == "127.0.0.1" ||
            host.ends_with("." + domain)) {
            return true;
        }
        std::lock_guard lock(state.server_url.mutex());
        if (auto server = url::parse(state.server_url.value_locked())) {
            return server->host().has_value() && *server->host() == host &&
                   server->scheme() == page.scheme();
        }
    }
    if (!page.host()) return false;
    const std::string& host = *page.host();
    const std::string_view scheme = page.scheme();
    return (host == "localhost" || host == build::LOCAL_ASSET_HOST) &&
           (scheme == "http" || scheme == build::LOCAL_ASSET_SCHEME || scheme == "https");
}

std::string bridge_script(std::string_view origin, const std::optional<std::string>& token,
                          const std::optional<nlohmann::json>& user, const std::string& theme,
                          std::string_view version) {
    std::string script = "(";
    script += kBridgeFunction;
    script += ")(";
    script += json_literal(std::string(origin));
    script += ", ";
    script += token ? json_literal(*token) : "null";
    script += ", ";
    script += user ? json_literal(*user) : "null";
    script += ", ";
    script += json_literal(theme);
    script += ", ";
    script += json_literal(std::string(version));
    script += ");";
    return script;
}

namespace {

// Evaluates the filled script in the page it was made for, if that is still trusted.
void evaluate_bridge(fw::AppHandle app, std::shared_ptr<AppState> state, fw::PageDocument page, std::string script) {
    app.run_on_main([app, state, page = std::move(page), script = std::move(script)] {
        auto window = main_window(app);
        if (!window) return;
        // The rule is asked again, as the server address may have changed meanwhile; the
        // window may have moved on, which eval_in refuses.
        auto address = url::parse(page.url);
        if (!address || !bridge_origin_allowed(*address, *state)) return;
        (void)window->eval_in(page, script);
    });
}

}  // namespace

void inject_desktop_bridge(fw::AppHandle app, fw::PageDocument page) {
    auto state = state_of(app);
    auto address = url::parse(page.url);
    if (!address || !bridge_origin_allowed(*address, *state)) return;

    std::string theme = state->shell_theme.read();
    const std::string server = state->server_url.read();
    // The token as the session knows it; read from the keychain first if it is not known yet.
    with_token(*state, server, [app, state, page = std::move(page),
                                theme = std::move(theme)](std::optional<std::string> token) mutable {
        if (token && token->empty()) token.reset();
        auto built = build_api_client(*state);
        if (!token || !built) {
            std::string script = bridge_script(page.origin, token, std::nullopt, theme, app_config::kVersion);
            return evaluate_bridge(app, state, std::move(page), std::move(script));
        }

        // The user only fills the page's "tq_user"; an expired session still hands over the
        // token and leaves deleting it to the commands. The request waits on the HTTP loop.
        built->client.me(*token, [app, state, page = std::move(page), token,
                                  theme](std::expected<nlohmann::json, client::ApiError> answer) mutable {
            std::optional<nlohmann::json> user;
            if (answer) user = std::move(*answer);
            std::string script = bridge_script(page.origin, token, user, theme, app_config::kVersion);
            evaluate_bridge(app, state, std::move(page), std::move(script));
        });
    });
}

}  // namespace vantrel::desktop
