// The page-load hook; the bridge injection it spawns lives in bridge.cpp. The other two hooks
// declared in hooks.hpp live with what they do: the set-up hook in setup.cpp, the command
// handler (the dispatcher) in dispatch.cpp.

#include "hooks.hpp"

#include <cstdio>

#include "bridge.hpp"
#include "setup.hpp"

namespace vantrel::desktop {

namespace {

// Touched only on the main thread: set before the event loop starts, read by the page-load hook.
bool print_ready = false;

}  // namespace

void print_ready_on_first_load() { print_ready = true; }

// Every finished load, also of a page loaded before, gets its own injection task. The bridge
// goes to the main window, so the document it checks is the main window's document now: the one
// whose load has just finished.
void on_page_load(fw::AppHandle app, const std::string&, fw::PageLoad kind) {
    if (kind != fw::PageLoad::Finished) return;
    if (print_ready) {
        print_ready = false;
        std::fputs("ready\n", stdout);
        std::fflush(stdout);
    }
    auto window = main_window(app);
    if (!window) return;
    app.spawn([app, page = window->document()] { inject_desktop_bridge(app, page); });
}

}  // namespace vantrel::desktop
