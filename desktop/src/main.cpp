// vantrel-desktop: the process entry. Sets up the allocator and calls the application entry;
// an exception that escapes it ends the process with exit code 101. The main thread keeps the
// program's name ("vantrel-desktop", the 15 characters Linux keeps), which is the name `ps`,
// `top` and `killall` know the process by; the threads the program starts name themselves.

#include <malloc.h>

#include <exception>

#include "vantrel/desktop/hooks.hpp"
#include "vantrel/desktop/run.hpp"
#include "vantrel/fw/startup_marks.hpp"

int main() {
    vantrel::fw::startup_mark("main");
    // One malloc arena for every thread: the process's own threads allocate little (the
    // engine's allocate through its own allocator), and an arena per thread kept about 0.6 MiB
    // more, most of it idle after start-up (measured). Set before the program starts threads.
    mallopt(M_ARENA_MAX, 1);
    try {
        vantrel::desktop::run();
    } catch (const std::exception& error) {
        vantrel::desktop::panic(error.what());
    } catch (...) {
        vantrel::desktop::panic("the program stopped on an unknown exception");
    }
}
