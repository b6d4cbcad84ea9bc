#pragma once
// The program's three hooks into the framework: the page-load hook, the set-up hook and the
// command handler. Each is a plain function that captures nothing.

#include <expected>
#include <string>

#include "vantrel/fw/app.hpp"

namespace vantrel::desktop {

// Called after page loads in the application's web views.
void on_page_load(fw::AppHandle app, const std::string& url, fw::PageLoad kind);

// Called once on the main thread when the event loop is ready and the main window exists,
// before any page command. Fails only when the menu cannot be set.
std::expected<void, fw::Error> setup_app(fw::AppHandle app);

// Every permitted page command reaches it; true when the command was handled.
bool invoke_handler(fw::AppHandle app, fw::Invoke&& call);

// Diagnostics for the start-up benchmark (flag --print-ready): the page-load hook prints the
// line "ready" to stdout at the first finished page load. Off unless called before `run`.
void print_ready_on_first_load();

}  // namespace vantrel::desktop
