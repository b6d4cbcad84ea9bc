#pragma once
// Whether the program may check for updates, and where: worked out afresh at every use from the
// user's update override and switch and the build's default endpoint and update public key.

#include <optional>
#include <string>
#include <string_view>

#include "vantrel/desktop/state.hpp"

namespace vantrel::desktop {

struct EffectiveUpdateConfig {
    std::optional<std::string> endpoint;  // the manifest address a check would use
    std::optional<std::string> reason;    // why automatic updating is off; absent when on
    bool auto_update = false;             // true exactly when `reason` is absent
};

// Reads `update_url` and `update_enabled` under their locks (taken together, in the lock order)
// and decides with the build's DEFAULT_UPDATE_ENDPOINT and the update public key.
EffectiveUpdateConfig effective_update_config(AppState& state);

// The decision itself. The first test that applies decides: a refused address (the override's,
// or the default's when there is no override), then a missing public key, then no address at
// all, then the user's switch.
EffectiveUpdateConfig decide_update_config(const std::optional<std::string>& override_url,
                                           std::optional<bool> enabled,
                                           std::string_view default_endpoint,
                                           std::string_view public_key);

}  // namespace vantrel::desktop
