// vantrel-desktop: the process entry. Names the main thread, reads the diagnostic flag and
// calls the application entry; an exception that escapes it ends the process with exit code 101.

#include <sys/prctl.h>

#include <exception>
#include <string_view>

#include "vantrel/desktop/hooks.hpp"
#include "vantrel/desktop/run.hpp"

int main(int argc, char** argv) {
    prctl(PR_SET_NAME, "main", 0, 0, 0);
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--print-ready") vantrel::desktop::print_ready_on_first_load();
    }
    try {
        vantrel::desktop::run();
    } catch (const std::exception& error) {
        vantrel::desktop::panic(error.what());
    } catch (...) {
        vantrel::desktop::panic("the program stopped on an unknown exception");
    }
}
