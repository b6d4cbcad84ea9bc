#pragma once
// The engine settings of every web context and web view the framework makes. Header-only and
// needing nothing but WebKit, so that the start-up benchmark's bare reference window runs with
// exactly the same ones. A module of its own (target vantrel_webkit_settings) because it names
// WebKit types, which the framework's public headers never do; only the framework's sources and
// that benchmark include it.

#include <webkit2/webkit2.h>

namespace vantrel::fw {

inline void apply_engine_settings(WebKitWebContext* context) {
    // One window showing one application at a time: smaller caches suit it better than a
    // browser's, and the pages reload rarely.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
}

inline void apply_engine_settings(WebKitSettings* settings) {
    // The pages are an application, not a browsing history: keeping left pages alive in the
    // back-forward cache costs a page's memory and keeps its scripts around for nothing.
    webkit_settings_set_enable_page_cache(settings, FALSE);
    // Software rendering: the pages are text and forms, and the GL compositor costs the web
    // process about 80 MB and the start about a sixth more processor time (measured under
    // Xvfb); WebGL and CSS 3D transforms still work without it.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

}  // namespace vantrel::fw
