#pragma once
// Framework-internal: the document each web view shows. WebKit's own address of a view
// (webkit_web_view_get_uri) names a requested address as soon as its load is asked for, while the
// old document stays on screen, and keeps running, until the new one commits; another navigation
// may even commit under that name. Whatever is checked against the page on screen (who calls a
// command, which document gets channel messages and scripts) is checked against the committed
// document kept here, which is taken from the commit itself. Only framework sources include this
// header (it pulls in WebKit).

#include <webkit2/webkit2.h>

#include "vantrel/fw/app.hpp"

namespace vantrel::fw {

// [main] Follows one load event of `view`; call it on every load-changed event. A start or a
// commit moves the view's navigation stamp on, and a commit records the new document: the
// address of the committing load's main resource and its origin.
void follow_load(WebKitWebView* view, WebKitLoadEvent event);

// [main] Moves the view's navigation stamp on when the framework itself asks `view` to load an
// address: WebKit reports the start of that load only later, from the web process.
void follow_request(WebKitWebView* view);

// [main] The document `view` shows now, with the view's current navigation stamp; an empty
// address and origin before its first commit.
PageDocument shown_document(WebKitWebView* view);

}  // namespace vantrel::fw
