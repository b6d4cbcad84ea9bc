#pragma once
// Framework-internal: how command calls travel between a page and the desktop. The page-side
// script POSTs the JSON arguments to IPC_SCHEME://localhost/<command key>; the handler here
// establishes who is calling (the Origin header WebKit sets, which must be the origin of the
// view's top document, and the window of the requesting web view), runs the access check, and
// hands the call on. The answer is the response body.
// Only framework sources include this header (it pulls in WebKit).

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <webkit2/webkit2.h>

#include "acl.hpp"
#include "ipc.hpp"

namespace vantrel::fw {

// One page (one document in one web view) that made calls. Commands keep it through their
// channels, on any thread; `view` is touched only on the main thread, and only while `alive`.
struct IpcPeer {
    WebKitWebView* view = nullptr;
    std::atomic<bool> alive{true};  // false once the web view is gone or loads another page
};

// The transport's side of one call. `finish` runs once, on the main thread.
struct PendingCall {
    std::string command;
    std::function<void(bool ok, const std::string& json_text)> finish;
};

// Answers leave as JSON text; a string that is not valid UTF-8 must not stop the answer, so
// invalid bytes become U+FFFD instead of failing the serialisation.
template <class Json>
std::string json_text_of(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// [main] The peer of the page now shown in `view`, created at its first call.
std::shared_ptr<IpcPeer> ipc_peer_of(WebKitWebView* view);

// [main] The web view started loading another page, or committed one: channels of the pages
// before stop delivering (their `send` answers false). Call it on every load-started and
// load-committed event, after follow_load (document.hpp), which the access check relies on.
void ipc_page_changed(WebKitWebView* view);

struct IpcRoute {
    // The label of the window a web view belongs to; nullopt for a web view of no window.
    std::function<std::optional<std::string>(WebKitWebView*)> window_label_of;
    const acl::CommandAuthority* authority = nullptr;  // outlives the route
    // Takes a permitted call; runs on the main thread and must see that the call is answered
    // (the command's own answer, or the not-found error when nothing handles it).
    std::function<void(Invoke&&)> dispatch;
};

// [main] Serves IPC_SCHEME on `context`: registers the scheme as secure and CORS-enabled and
// answers every request through `route`.
void register_ipc_scheme(WebKitWebContext* context, IpcRoute route);

}  // namespace vantrel::fw
