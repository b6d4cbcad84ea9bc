#pragma once
// The application's own permission manifest and the one grant of rights of its pages.

#include "vantrel/fw/acl.hpp"

namespace vantrel::app_config {

// The application's 21 commands with their allow/deny permissions, the framework's
// manifests, and the tables resolved from what the pages of the window "main" may call.
fw::acl::CommandAuthority command_authority();

}  // namespace vantrel::app_config
