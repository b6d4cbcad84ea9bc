#include "document.hpp"

namespace vantrel::fw {

namespace {

constexpr char document_key[] = "vantrel-shown-document";

// One count for every view of the process, so that no two documents anywhere share a stamp.
std::uint64_t last_navigation = 0;

// WebKit's own serialisation, the form of the Origin header of the document's requests and of
// its location.origin ("vantrel://localhost" for the embedded pages).
std::string origin_of(const std::string& uri) {
    WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(uri.c_str());
    gchar* text = webkit_security_origin_to_string(origin);
    std::string serialised = text != nullptr ? text : "";
    g_free(text);
    webkit_security_origin_unref(origin);
    return serialised;
}

PageDocument& record_of(WebKitWebView* view) {
    auto* record = static_cast<PageDocument*>(g_object_get_data(G_OBJECT(view), document_key));
    if (record == nullptr) {
        record = new PageDocument;
        g_object_set_data_full(G_OBJECT(view), document_key, record,
                               [](gpointer data) { delete static_cast<PageDocument*>(data); });
    }
    return *record;
}

}  // namespace

void follow_load(WebKitWebView* view, WebKitLoadEvent event) {
    if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_COMMITTED) return;
    PageDocument& record = record_of(view);
    record.navigation = ++last_navigation;
    if (event == WEBKIT_LOAD_COMMITTED) {
        // The address comes from the committing load itself: its main resource, whose address is
        // final (redirects included) once its answer has arrived. The view's own address will not
        // do: while a load the program asked for waits to start, WebKit names that load's address
        // for the view, also when another navigation, the page's own, commits meanwhile. A commit
        // without a main resource (about:blank) records no address, so no origin is trusted.
        WebKitWebResource* resource = webkit_web_view_get_main_resource(view);
        const char* uri = resource != nullptr ? webkit_web_resource_get_uri(resource) : nullptr;
        record.url = uri != nullptr ? uri : "";
        record.origin = record.url.empty() ? std::string() : origin_of(record.url);
    }
}

void follow_request(WebKitWebView* view) { record_of(view).navigation = ++last_navigation; }

PageDocument shown_document(WebKitWebView* view) { return record_of(view); }

}  // namespace vantrel::fw
