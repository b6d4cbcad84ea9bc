#pragma once
// What the benchmark hosts share: their context (the desktop's own policy, page API scripts and
// window, with the benchmark page's files and grants for the host's own commands in place of the
// application's), running the host, and the percentile of their figures.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "vantrel/fw/acl.hpp"
#include "vantrel/fw/app.hpp"
#include "vantrel/app_config/app_context.hpp"
#include "vantrel/fw/context.hpp"

namespace vantrel::bench {

inline fw::AppContext bench_context(fw::EmbeddedAssetTable pages, std::string identifier,
                                    std::initializer_list<const char*> commands) {
    fw::AppContext context = app_config::build_app_context(std::move(pages));
    context.config.identifier = std::move(identifier);
    fw::acl::PermissionManifestMap manifests = fw::acl::platform_manifests();
    fw::acl::PermissionManifest& own = manifests["__app__"];
    own.default_set = fw::acl::PermissionSet{};
    for (const char* command : commands) {
        fw::acl::add_command_permissions(own, command);
        own.default_set->permissions.push_back(fw::acl::allow_permission_id(command));
    }
    fw::acl::Capability capability;
    capability.windows = {"main"};
    capability.permissions = {"__app__:default"};
    context.authority = fw::acl::resolve(std::move(manifests), capability);
    return context;
}

// Builds the host around `handler` and runs it until the page's report ends it; gives main's
// exit code.
inline int run_host(const char* name, fw::CommandHandler handler, fw::AppContext context) {
    fw::AppBuilder builder;
    builder.invoke_handler(handler);
    auto app = std::move(builder).build(std::move(context));
    if (!app) {
        std::fprintf(stderr, "%s: %s\n", name, app.error().text().c_str());
        return 1;
    }
    std::move(*app).run();
    return 0;
}

// Answers the page's "report" call: prints its figures with `print` and ends the host.
inline void finish(fw::AppHandle app, fw::Invoke&& call, void (*print)(const nlohmann::json&)) {
    print(call.args);
    std::fflush(stdout);
    call.resolver.resolve(nlohmann::json(nullptr));
    app.exit(0);
}

// The nearest-rank percentile of figures sorted in ascending order; `fraction` in (0, 1].
inline double percentile(const std::vector<double>& sorted, double fraction) {
    std::size_t rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

}  // namespace vantrel::bench
