// desktop_context_panic: runs the application entry with a context builder that throws, as a
// broken compiled-in constant would. The message names the thread the builder ran on and its
// stack size, so the start-up test also sees where the context was built.

#include <pthread.h>
#include <sys/prctl.h>

#include <stdexcept>
#include <string>

#include "vantrel/desktop/run.hpp"

namespace {

vantrel::fw::AppContext throwing_builder(vantrel::fw::EmbeddedAssetTable) {
    char name[16] = {};
    prctl(PR_GET_NAME, name, 0, 0, 0);
    pthread_attr_t attributes;
    std::size_t stack = 0;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        pthread_attr_getstacksize(&attributes, &stack);
        pthread_attr_destroy(&attributes);
    }
    throw std::runtime_error("context builder failed on thread '" + std::string(name) +
                             "' with a stack of " + std::to_string(stack) + " bytes");
}

}  // namespace

int main() { vantrel::desktop::run_with(&throwing_builder); }
