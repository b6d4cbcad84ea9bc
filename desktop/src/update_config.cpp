#include "vantrel/desktop/update_config.hpp"

#include <mutex>

#include "vantrel/core/config.hpp"
#include "vantrel/core/text.hpp"
#include "vantrel/app_config/update_trust.hpp"
#include "vantrel/build_values.hpp"

namespace vantrel::desktop {

EffectiveUpdateConfig effective_update_config(AppState& state) {
    // Both fields under their locks at once, in the lock order, so the answer never mixes an
    // old override with a new switch.
    std::lock_guard url_lock(state.update_url.mutex());
    std::lock_guard enabled_lock(state.update_enabled.mutex());
    return decide_update_config(state.update_url.value_locked(), state.update_enabled.value_locked(),
                                build::DEFAULT_UPDATE_ENDPOINT, update_trust::public_key());
}

EffectiveUpdateConfig decide_update_config(const std::optional<std::string>& override_url,
                                           std::optional<bool> enabled,
                                           std::string_view default_endpoint,
                                           std::string_view public_key) {
    // A refused override does not fall back to the default address: the user asked for that
    // address and should hear why it is not used.
    std::string_view candidate;
    if (override_url) candidate = text::trim_white_space(*override_url);
    if (candidate.empty()) candidate = text::trim_white_space(default_endpoint);

    std::optional<std::string> endpoint;
    if (!candidate.empty()) {
        auto validated = config::validate_update_url(candidate);
        if (!validated) return {std::nullopt, config::display(validated.error()), false};
        endpoint = std::move(*validated);
    }

    if (text::trim_white_space(public_key).empty())
        return {std::move(endpoint), "本构建未内置更新验签公钥，自动更新关闭", false};
    if (!endpoint) return {std::nullopt, "未配置更新地址，自动更新关闭", false};
    if (enabled == false) return {std::move(endpoint), "已在设置中关闭", false};
    return {std::move(endpoint), std::nullopt, true};
}

}  // namespace vantrel::desktop
