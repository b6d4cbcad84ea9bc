// Prints the bridge script for a page without a desktop login (no token, no user) and the
// theme given as the only argument; the end-to-end test runs it where the framework's page API
// is absent, which the real window never is.

#include <cstdio>
#include <optional>
#include <string>

#include "bridge.hpp"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::string script =
        vantrel::desktop::bridge_script(std::nullopt, std::nullopt, argv[1], "1.1.0");
    std::fputs(script.c_str(), stdout);
    return 0;
}
