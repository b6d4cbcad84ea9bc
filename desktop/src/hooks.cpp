// The hooks are still empty: the set-up hook (settings, state, menu), the page-load hook
// (bridge injection into trusted pages) and the command dispatcher are filled in by the code
// that brings those features.

#include "hooks.hpp"

#include <cstdio>

namespace vantrel::desktop {

namespace {

// Touched only on the main thread: set before the event loop starts, read by the page-load hook.
bool print_ready = false;

}  // namespace

void print_ready_on_first_load() { print_ready = true; }

void on_page_load(fw::AppHandle, const std::string&, fw::PageLoad kind) {
    if (print_ready && kind == fw::PageLoad::Finished) {
        print_ready = false;
        std::fputs("ready\n", stdout);
        std::fflush(stdout);
    }
}

std::expected<void, fw::Error> setup_app(fw::AppHandle) { return {}; }

bool invoke_handler(fw::AppHandle, fw::Invoke&&) { return false; }

}  // namespace vantrel::desktop
