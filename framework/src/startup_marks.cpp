#include "vantrel/fw/startup_marks.hpp"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "internal.hpp"
#include "vantrel/build_values.hpp"

namespace vantrel::fw {

namespace {

constexpr char page_handler[] = "vantrelStartupMark";

// Marks from the page: posted to the handler at once, or once the page as it stands has been
// painted: an animation frame callback runs in the next rendering update, which then paints the
// changes so far (without compositing, in the same pass), and the timer posts after it.
constexpr char page_recorder[] = R"js(
window.__VANTREL_STARTUP_MARK__ = function (name, afterPaint) {
  const post = () => window.webkit.messageHandlers.vantrelStartupMark.postMessage(String(name));
  if (afterPaint) requestAnimationFrame(() => setTimeout(post));
  else post();
};
window.__VANTREL_STARTUP_MARK__("page start");
document.addEventListener("DOMContentLoaded", () => window.__VANTREL_STARTUP_MARK__("dom content loaded"));
window.addEventListener("load", () => window.__VANTREL_STARTUP_MARK__("load event"));
)js";

// Any page can post to the handler: a mark from a page is cut to a short line of printable
// ASCII, so that it cannot pass for other lines of the output.
constexpr std::size_t page_mark_limit = 80;

gboolean on_page_mark(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply*, gpointer) {
    char* text = jsc_value_to_string(value);
    std::string name(text, std::min(std::strlen(text), page_mark_limit));
    g_free(text);
    for (char& c : name)
        if (c < 0x20 || c > 0x7e) c = '?';
    startup_mark(name);
    return TRUE;
}

}  // namespace

bool startup_marks_enabled() {
    static const bool enabled = [] {
        const char* value = std::getenv("VANTREL_STARTUP_MARKS");
        return value != nullptr && *value != '\0';
    }();
    return enabled;
}

void startup_mark(std::string_view name, std::string_view detail) {
    if (!startup_marks_enabled()) return;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    static std::mutex mutex;  // one whole line at a time
    std::lock_guard lock(mutex);
    std::printf("mark %.*s%s%.*s %lld\n", static_cast<int>(name.size()), name.data(), detail.empty() ? "" : " ",
                static_cast<int>(detail.size()), detail.data(),
                static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
    std::fflush(stdout);
}

void add_startup_marks(WebKitWebContext* context, WebKitUserContentManager* content) {
    if (!startup_marks_enabled()) return;
    g_signal_connect(context, "initialize-web-extensions",
                     G_CALLBACK(+[](WebKitWebContext*, gpointer) { startup_mark("web process launch"); }), nullptr);
    g_signal_connect(content, "script-message-with-reply-received::vantrelStartupMark", G_CALLBACK(on_page_mark),
                     nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, page_handler, nullptr);
    // The recorder only for the embedded pages.
    const std::string local_pages = std::string(build::LOCAL_ASSET_SCHEME) + "://localhost/*";
    const char* const allowed[] = {local_pages.c_str(), nullptr};
    WebKitUserScript* script = webkit_user_script_new(page_recorder, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowed, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
}

}  // namespace vantrel::fw
