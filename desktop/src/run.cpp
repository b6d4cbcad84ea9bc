#include "vantrel/desktop/run.hpp"

#include <pthread.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "vantrel/fw/app.hpp"
#include "vantrel/app_config/app_context.hpp"
#include "embedded_pages.hpp"
#include "vantrel/desktop/hooks.hpp"
#include "vantrel/fw/plugins/dialog.hpp"
#include "vantrel/fw/plugins/updater.hpp"
#include "vantrel/fw/plugins/window_state.hpp"
#include "vantrel/fw/startup_marks.hpp"

namespace vantrel::desktop {

namespace {

// The context is built off the main thread, on a stack of a known size (8 MiB) rather than
// whatever default the process's limits give a new thread.
constexpr std::size_t context_thread_stack = 8 * 1024 * 1024;
// Linux keeps at most 15 bytes of a thread's name: "app context creation" shows as
// "app context cre".
constexpr char context_thread_name[] = "app context cre";

struct ContextJob {
    ContextBuilder build;
    fw::EmbeddedAssetTable assets;
    std::optional<fw::AppContext> context;  // empty when the builder panicked
};

void* create_context(void* argument) {
    auto* job = static_cast<ContextJob*>(argument);
    pthread_setname_np(pthread_self(), context_thread_name);
    fw::startup_mark("context thread");
    try {
        job->context.emplace(job->build(std::move(job->assets)));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
    } catch (...) {
        std::fputs("the context builder stopped on an unknown exception\n", stderr);
    }
    return nullptr;
}

fw::AppContext build_context_on_own_thread(ContextBuilder build) {
    ContextJob job{build, pages::embedded_pages(), std::nullopt};

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, context_thread_stack);
    pthread_t thread;
    int created = pthread_create(&thread, &attributes, &create_context, &job);
    pthread_attr_destroy(&attributes);
    if (created != 0) panic("unable to create thread with 8MiB stack");

    pthread_join(thread, nullptr);
    fw::startup_mark("context joined");
    if (!job.context) panic("the generated application context panicked during creation");
    return std::move(*job.context);
}

// Every held chat stream is a connection, and a desktop session's soft limit (1,024 on Debian)
// would let a few hundred of them crowd out the window and the keychain: like a browser, the
// program allows itself as many descriptors as the hard limit does.
void raise_file_limit() {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= files.rlim_max) return;
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
}

}  // namespace

void panic(std::string_view message) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(nullptr);
    // Nothing half-built is torn down: the framework may already own threads and GTK state.
    std::_Exit(101);
}

void run() {
    raise_file_limit();
    run_with(&app_config::build_app_context);
}

void run_with(ContextBuilder build_context) {
    fw::AppBuilder builder;
    builder.plugin(std::make_unique<fw::updater::UpdaterPlugin>());
    builder.plugin(std::make_unique<fw::WindowStatePlugin>(".window-state.json", fw::state_flags::all));
    builder.plugin(std::make_unique<fw::DialogPlugin>());
    builder.on_page_load(&on_page_load);
    builder.setup(&setup_app);
    builder.invoke_handler(&invoke_handler);

    fw::AppContext context = build_context_on_own_thread(build_context);

    auto app = std::move(builder).build(std::move(context));
    if (!app) panic("启动 Vantrel 桌面客户端失败: " + app.error().text());
    std::move(*app).run();
}

}  // namespace vantrel::desktop
