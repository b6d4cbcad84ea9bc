// The effective update configuration: which test decides, and what each answer carries.

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "vantrel/desktop/update_config.hpp"

namespace vantrel::desktop {
namespace {

// The default endpoint the rows pass in; it is already https, so with a key, no override and no
// switch-off it comes back unchanged as the endpoint.
constexpr std::string_view kDefault = "https://updates.example/desktop/latest.json";
// A non-blank key; rows that need the key missing pass a blank or empty string instead, such as "
// ", " \n" or "".
constexpr std::string_view kKey = "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk=";
// Expected whenever the override, or the default when there is none, is not https; it ranks above
// a missing key.
const std::string kHttpsRequired = "更新地址必须使用 https（更新包验签之外，还要保证清单传输安全）";
// Expected for a blank key; it ranks above no address and the switch, and the endpoint is still
// reported when one is known.
const std::string kNoKey = "本构建未内置更新验签公钥，自动更新关闭";
// Expected when neither override nor default holds a non-blank address; the endpoint is then
// absent.
const std::string kNoAddress = "未配置更新地址，自动更新关闭";
// Expected only when enabled is false and every earlier check passes; the endpoint is kept.
const std::string kSwitchedOff = "已在设置中关闭";

// One row: four inputs, then the expected endpoint, reason and auto_update; auto_update is true
// only in rows with no reason.
struct Case {
    const char* name;
    std::optional<std::string> override_url;
    std::optional<bool> enabled;
    std::string_view default_endpoint;
    std::string_view key;
    std::optional<std::string> endpoint;
    std::optional<std::string> reason;
    bool auto_update;
};

TEST(DecideUpdateConfig, FirstApplicableTestDecides) {
    // Trimming removes ASCII whitespace and the ideographic space U+3000, so an override of only
    // such characters counts as absent and the default is used.
    const Case cases[] = {
        {"defaults", std::nullopt, std::nullopt, kDefault, kKey, std::string(kDefault), std::nullopt, true},
        {"switched on", std::nullopt, true, kDefault, kKey, std::string(kDefault), std::nullopt, true},
        {"override used, trimmed", " \u3000https://mirror.example/latest.json\t", std::nullopt, kDefault, kKey,
         "https://mirror.example/latest.json", std::nullopt, true},
        {"blank override means none", " \u3000 ", std::nullopt, kDefault, kKey, std::string(kDefault), std::nullopt,
         true},
        {"refused override, no fallback", "http://10.0.0.5/latest.json", std::nullopt, kDefault, kKey, std::nullopt,
         kHttpsRequired, false},
        {"refusal before missing key", "http://10.0.0.5/latest.json", std::nullopt, kDefault, " ", std::nullopt,
         kHttpsRequired, false},
        {"refused default", std::nullopt, std::nullopt, "http://updates.example/latest.json", kKey, std::nullopt,
         kHttpsRequired, false},
        {"missing key keeps endpoint", std::nullopt, std::nullopt, kDefault, " \n", std::string(kDefault), kNoKey,
         false},
        {"missing key before no address", std::nullopt, std::nullopt, "", "", std::nullopt, kNoKey, false},
        {"no address", std::nullopt, std::nullopt, "  ", kKey, std::nullopt, kNoAddress, false},
        {"no address before switch", std::nullopt, false, "", kKey, std::nullopt, kNoAddress, false},
        {"switched off keeps endpoint", std::nullopt, false, kDefault, kKey, std::string(kDefault), kSwitchedOff,
         false},
        {"missing key before switch", std::nullopt, false, kDefault, "", std::string(kDefault), kNoKey, false},
    };
    for (const Case& c : cases) {
        EffectiveUpdateConfig result = decide_update_config(c.override_url, c.enabled, c.default_endpoint, c.key);
        EXPECT_EQ(result.endpoint, c.endpoint) << c.name;
        EXPECT_EQ(result.reason, c.reason) << c.name;
        EXPECT_EQ(result.auto_update, c.auto_update) << c.name;
    }
}

// A https override with no host fails parsing, and the default is not used in its place; only the
// fixed prefix of the reason is checked because the parser's own text follows it.
TEST(DecideUpdateConfig, InvalidOverrideReportsTheParserReason) {
    EffectiveUpdateConfig result = decide_update_config("https://", std::nullopt, kDefault, kKey);
    EXPECT_EQ(result.endpoint, std::nullopt);
    ASSERT_TRUE(result.reason);
    EXPECT_TRUE(result.reason->starts_with("更新地址无效：")) << *result.reason;
    EXPECT_FALSE(result.auto_update);
}

// The stored http override is refused before the stored false switch is reached, so the https
// reason wins over kSwitchedOff.
TEST(EffectiveUpdateConfig, ReadsTheStoredOverrideAndSwitch) {
    AppState state;
    state.update_url.store("http://10.0.0.5/latest.json");
    state.update_enabled.store(false);
    EffectiveUpdateConfig result = effective_update_config(state);
    EXPECT_EQ(result.endpoint, std::nullopt);
    EXPECT_EQ(result.reason, kHttpsRequired);
    EXPECT_FALSE(result.auto_update);
}

}  // namespace
}  // namespace vantrel::desktop
