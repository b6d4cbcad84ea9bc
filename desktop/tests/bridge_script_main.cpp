// Prints the bridge script for a page of the origin given as the first argument, without a
// desktop login (no token, no user), with the theme given as the second; the end-to-end test
// runs it where the framework's page API is absent, which the real window never is.

#include <cstdio>
#include <optional>
#include <string>

#include "bridge.hpp"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::string script =
        vantrel::desktop::bridge_script(argv[1], std::nullopt, std::nullopt, argv[2], "1.1.0");
    std::fputs(script.c_str(), stdout);
    return 0;
}
