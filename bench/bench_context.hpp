#pragma once
// The context of a benchmark host: the desktop's own (policy, page API scripts, window), with
// the benchmark page's files and grants for the host's own commands in place of the
// application's.

#include <initializer_list>
#include <string>
#include <utility>

#include "acl.hpp"
#include "app_context.hpp"
#include "context.hpp"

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

}  // namespace vantrel::bench
