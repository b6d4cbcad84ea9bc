// vantrel-test-service [PORT]: the test service as a program for end-to-end tests. Prints the
// port it listens on (127.0.0.1, any free port unless one is given) as the first line of its
// output and serves until it gets SIGINT or SIGTERM.

#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <iostream>

#include "test_service.hpp"

int main(int argc, char** argv) {
    // One descriptor per open connection: allow as many as the system lets this process have,
    // so that a benchmark can hold a thousand streams open.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }

    // Blocked before the server starts its threads, so that only sigwait below receives them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    vantrel::test_service::TestService service;
    int port = argc > 1 ? std::atoi(argv[1]) : 0;
    if (!service.start(port)) {
        std::cerr << "vantrel-test-service: cannot listen on 127.0.0.1:" << port << '\n';
        return 1;
    }
    std::cout << service.port() << std::endl;

    int received = 0;
    sigwait(&signals, &received);
    service.stop();
    return 0;
}
