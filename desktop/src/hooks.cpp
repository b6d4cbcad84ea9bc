// The page-load hook. The other two hooks declared in hooks.hpp live with what they do: the
// set-up hook in setup.cpp, the command handler (the dispatcher) in dispatch.cpp.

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

}  // namespace vantrel::desktop
