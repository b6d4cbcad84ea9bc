#pragma once
// The application entry: assembles the framework application (plugins and hooks), builds the
// compiled-in context on a thread of its own, builds the application and hands the main thread
// to the framework's event loop for good.

#include <string_view>

#include "vantrel/fw/context.hpp"

namespace vantrel::desktop {

// Builds the compiled-in application context from the embedded page files.
using ContextBuilder = fw::AppContext (*)(fw::EmbeddedAssetTable assets);

// Runs the program with the compiled-in context. Never returns: the event loop ends the
// process, and every failure before it ends the process with exit code 101.
[[noreturn]] void run();

// `run` with another context builder; the start-up tests use it to make the builder fail.
[[noreturn]] void run_with(ContextBuilder build_context);

// Ends the process as a broken invariant during start-up does: `message` and a line end on
// the standard error stream, exit code 101.
[[noreturn]] void panic(std::string_view message);

}  // namespace vantrel::desktop
