// The command transport: IPC_SCHEME requests in, access check, calls out to the dispatcher,
// answers back as responses. Also the per-page peers that channels deliver through.

#include "ipc_transport.hpp"

#include <libsoup/soup.h>

#include "document.hpp"
#include "vantrel/core/json_text.hpp"
#include "scheme_response.hpp"
#include "vantrel/core/url.hpp"
#include "vantrel/fw/runtime.hpp"
#include "vantrel/build_values.hpp"

namespace vantrel::fw {

namespace {

// --- peers ---

// Kept on each web view that made calls: the peer of the page it shows now.
struct PeerSlot {
    std::shared_ptr<IpcPeer> current;
};

constexpr char peer_slot_key[] = "vantrel-ipc-peer-slot";

// The page's channels stop delivering; what waits for it is dropped on a later turn of the main
// loop, never inside the web view's own signal or its disposal.
void retire(PeerSlot& slot) {
    if (slot.current) {
        slot.current->alive.store(false);
        post_to_main([peer = std::move(slot.current)] { drop_outbox(peer); });
    }
    slot.current.reset();
}

// A weak reference fires when the web view is disposed, before GTK could let it linger in a
// half-destroyed state that a queued channel message must not reach.
void on_view_disposed(gpointer data, GObject* view) {
    auto* slot = static_cast<PeerSlot*>(data);
    retire(*slot);
    delete slot;
    g_object_set_data(view, peer_slot_key, nullptr);
}

// --- requests and answers ---

void finish(WebKitURISchemeRequest* request, const std::string& origin, bool ok, const std::string& json_text) {
    GBytes* bytes = g_bytes_new(json_text.data(), json_text.size());
    finish_scheme_request(request, bytes, ok ? 200 : 400, "application/json", "Access-Control-Allow-Origin", origin);
    g_bytes_unref(bytes);
}

// "/fw.windows%2Fminimize" → "fw.windows/minimize"; "" when the path does not decode.
std::string command_key_of(WebKitURISchemeRequest* request) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    if (path == nullptr || *path != '/') return {};
    char* decoded = g_uri_unescape_string(path + 1, nullptr);
    if (decoded == nullptr) return {};
    std::string key(decoded);
    g_free(decoded);
    return key;
}

// The caller's origin as WebKit put it in the request; a page cannot choose it.
std::string origin_of(WebKitURISchemeRequest* request) {
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* origin = headers != nullptr ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    return origin != nullptr ? origin : "";
}

std::string body_of(WebKitURISchemeRequest* request) {
    std::string body;
    GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
    if (stream == nullptr) return body;
    char chunk[16384];
    gssize read = 0;
    while ((read = g_input_stream_read(stream, chunk, sizeof chunk, nullptr, nullptr)) > 0)
        body.append(chunk, static_cast<std::size_t>(read));
    g_object_unref(stream);
    return body;
}

bool permitted(const acl::CommandAuthority& authority, const std::string& key, const std::string& origin,
               const std::string& label) {
    static const std::string local_origin = std::string(build::LOCAL_ASSET_SCHEME) + "://localhost";
    if (origin == local_origin) return authority.permits(key, acl::Caller{label, true, nullptr});
    auto page = url::parse(origin + "/");  // "null" and other non-URLs fail here
    if (!page) return false;
    return authority.permits(key, acl::Caller{label, false, &*page});
}

// Channel messages can only be delivered to the view's top document, and the request does not
// tell which of the view's documents made it. So only documents of the top document's origin may
// call: a frame of another origin never starts a stream that its top page would receive.
bool from_top_origin(WebKitWebView* view, const std::string& origin) {
    return !origin.empty() && origin == shown_document(view).origin;
}

void on_ipc_request(WebKitURISchemeRequest* request, gpointer data) {
    const IpcRoute& route = *static_cast<const IpcRoute*>(data);
    std::string key = command_key_of(request);
    std::string origin = origin_of(request);
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    std::optional<std::string> label = view != nullptr ? route.window_label_of(view) : std::nullopt;
    if (!label || !from_top_origin(view, origin) || !permitted(*route.authority, key, origin, *label)) {
        finish(request, origin, false, json_text_of(nlohmann::json(not_allowed_error_text(key))));
        return;
    }

    // Not JSON, or nested too deep: every argument read fails.
    nlohmann::json args = json_text::read(body_of(request)).value_or(nullptr);

    std::shared_ptr<WebKitURISchemeRequest> held(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)),
                                                 [](WebKitURISchemeRequest* r) { g_object_unref(r); });
    std::shared_ptr<IpcPeer> peer = ipc_peer_of(view);
    auto call = std::make_shared<PendingCall>();
    call->command = key;
    call->peer = peer;
    call->finish = [held, origin](bool ok, const std::string& json_text) { finish(held.get(), origin, ok, json_text); };
    route.dispatch(Invoke{key, std::move(args), *label, std::move(peer), Resolver(std::move(call))});
}

}  // namespace

std::shared_ptr<IpcPeer> ipc_peer_of(WebKitWebView* view) {
    auto* slot = static_cast<PeerSlot*>(g_object_get_data(G_OBJECT(view), peer_slot_key));
    if (slot == nullptr) {
        slot = new PeerSlot;
        g_object_set_data(G_OBJECT(view), peer_slot_key, slot);
        g_object_weak_ref(G_OBJECT(view), on_view_disposed, slot);
    }
    if (!slot->current) {
        slot->current = std::make_shared<IpcPeer>();
        slot->current->view = view;
    }
    return slot->current;
}

void ipc_page_changed(WebKitWebView* view) {
    auto* slot = static_cast<PeerSlot*>(g_object_get_data(G_OBJECT(view), peer_slot_key));
    if (slot != nullptr) retire(*slot);
}

void register_ipc_scheme(WebKitWebContext* context, IpcRoute route) {
    const std::string scheme(build::IPC_SCHEME);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_ipc_request, new IpcRoute(std::move(route)),
                                           [](gpointer data) { delete static_cast<IpcRoute*>(data); });
}

}  // namespace vantrel::fw
