// vantrel-desktop: the process entry. Names the main thread and calls the application entry;
// an exception that escapes it ends the process with exit code 101.

#include <sys/prctl.h>

#include <exception>

#include "run.hpp"
#include "startup_marks.hpp"

int main() {
    vantrel::fw::startup_mark("main");
    prctl(PR_SET_NAME, "main", 0, 0, 0);
    try {
        vantrel::desktop::run();
    } catch (const std::exception& error) {
        vantrel::desktop::panic(error.what());
    } catch (...) {
        vantrel::desktop::panic("the program stopped on an unknown exception");
    }
}
