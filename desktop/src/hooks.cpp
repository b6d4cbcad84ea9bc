// The page-load hook; the bridge injection it spawns lives in bridge.cpp. The other two hooks
// declared in hooks.hpp live with what they do: the set-up hook in setup.cpp, the command
// handler (the dispatcher) in dispatch.cpp.

#include "hooks.hpp"

#include "bridge.hpp"
#include "startup_marks.hpp"

namespace vantrel::desktop {

// Every finished load, also of a page loaded before, gets its own injection task.
void on_page_load(fw::AppHandle app, const std::string& url, fw::PageLoad kind) {
    if (kind != fw::PageLoad::Finished) {
        fw::startup_mark("load started");
        return;
    }
    fw::startup_mark("load finished");
    app.spawn([app, url] { inject_desktop_bridge(app, url); });
}

}  // namespace vantrel::desktop
