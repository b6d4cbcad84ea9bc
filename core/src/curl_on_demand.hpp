#pragma once
// libcurl is loaded when the HTTP client first needs it, not linked (see curl_on_demand.cpp).

namespace vantrel::http {

// Loads libcurl and finds every function the client calls, once; later calls give the first
// answer. False when the library cannot be loaded or lacks one of those functions: the client
// must then call none of them.
bool load_libcurl();

}  // namespace vantrel::http
