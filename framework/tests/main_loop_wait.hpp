#pragma once
// Waiting on the GLib main loop of the test's own thread for a state.

#include <glib.h>

#include <chrono>
#include <functional>

namespace vantrel::fw::testing {

// Runs the default main context until `done()` holds; false only after `limit`, which only a
// failing test reaches, so it leaves room for a machine under heavy load. Each pass sleeps until
// the context has something to dispatch; a timer wakes it too, so that the limit is looked at
// even when nothing comes.
inline bool spin_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    const guint wake = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool finished = true;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            finished = false;
            break;
        }
        g_main_context_iteration(nullptr, TRUE);
    }
    g_source_remove(wake);
    return finished;
}

}  // namespace vantrel::fw::testing
