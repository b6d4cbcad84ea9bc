// navigate_web_path refuses a target before it looks for the window. Pages rarely reach these
// refusals (set_server_url only stores http and https addresses); a build whose default server
// address does not normalise does, as set-up then keeps that text as it is.

#include <string>

#include <gtest/gtest.h>

#include "vantrel/desktop/commands/settings.hpp"

namespace vantrel::desktop {
namespace {

TEST(NavigateWebPath, RefusesBeforeLookingForTheWindow) {
    const struct {
        std::string server_url;
        std::string path;
        std::string error;
    } cases[] = {
        {"not an address", "/x", "地址无效：relative URL without a base"},
        {"ftp://files.example", "/x", "仅支持 http/https"},
        {"file:///home/user", "profile", "仅支持 http/https"},
    };
    fw::AppHandle no_application(nullptr);  // never reached: every case stops before the window
    for (const auto& c : cases) {
        AppState state;
        state.server_url.store(c.server_url);
        EXPECT_EQ(navigate_web_path(no_application, state, c.path), std::unexpected(c.error)) << c.server_url;
    }
}

}  // namespace
}  // namespace vantrel::desktop
