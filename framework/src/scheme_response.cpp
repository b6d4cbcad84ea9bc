/*
 * Answers a WebKit custom-scheme request in one step. The body bytes are wrapped in a memory
 * stream whose length is given up front, the status and content type are set, and a fresh response
 * header set carries Content-Type plus at most one extra header.
 */
#include "scheme_response.hpp"

#include <libsoup/soup.h>

namespace vantrel::fw {

void finish_scheme_request(WebKitURISchemeRequest* request, GBytes* body, guint status,
                           const std::string& content_type, const char* extra_name, const std::string& extra_value) {
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
    webkit_uri_scheme_response_set_status(response, status, nullptr);
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", content_type.c_str());
    if (!extra_value.empty()) soup_message_headers_append(headers, extra_name, extra_value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    // Only this function's own references are released here; the body stays the caller's.
    g_object_unref(response);
    g_object_unref(stream);
}

}  // namespace vantrel::fw
