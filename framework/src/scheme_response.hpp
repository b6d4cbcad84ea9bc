#pragma once
// Framework-internal: the answer to a request on one of our URI schemes (embedded files,
// command calls). Only framework sources include this header (it pulls in WebKit).

#include <string>

#include <webkit2/webkit2.h>

namespace vantrel::fw {

// [main] Finishes `request` with `body` (the caller keeps its reference), `status`, and the
// Content-Type header; the header `extra_name` is added too unless `extra_value` is empty.
void finish_scheme_request(WebKitURISchemeRequest* request, GBytes* body, guint status,
                           const std::string& content_type, const char* extra_name, const std::string& extra_value);

}  // namespace vantrel::fw
