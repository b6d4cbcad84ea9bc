// The page addresses: the full web application's, the server origin, the embedded pages',
// and the shell theme words.

#include "vantrel/desktop/navigation.hpp"

#include <gtest/gtest.h>

#include "vantrel/desktop/setup.hpp"
#include "vantrel/build_values.hpp"

namespace vantrel::desktop {
namespace {

TEST(Navigation, WebAppUrlJoinsServerAndEntryPath) {
    struct Case {
        const char* server;
        const char* entry;
        const char* expected;
    };
    const Case cases[] = {
        {"https://a.example", "/home", "https://a.example/home"},
        {"https://a.example///", "/home", "https://a.example/home"},
        {"https://a.example/", "", "https://a.example/"},
        {"https://a.example", "chat", "https://a.example/chat"},
        {"http://127.0.0.1:8080/base/", "/x/", "http://127.0.0.1:8080/base/x/"},
    };
    for (const Case& c : cases) {
        // A fresh state for each case, so no earlier case's stored values carry over.
        AppState state;
        state.server_url.store(c.server);
        state.web_entry_path.store(c.entry);
        EXPECT_EQ(build_web_app_url(state), c.expected) << c.server << " + " << c.entry;
    }
}

// The origin drops path, query and fragment and lowercases the host. It drops a port only when
// that port is the scheme's default, so 443 goes for https but stays for http. Text that does not
// parse as an address comes back unchanged.
TEST(Navigation, ServerOriginKeepsOnlyAnExplicitPort) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://a.example:8443/base/path?q#f", "https://a.example:8443"},
        {"https://a.example:443/base", "https://a.example"},
        {"http://A.Example:80", "http://a.example"},
        {"http://[::1]:8080/x", "http://[::1]:8080"},
        {"http://127.0.0.1:443", "http://127.0.0.1:443"},
        {"not an address", "not an address"},
        {"https://exa mple.com/x", "https://exa mple.com/x"},
    };
    for (const auto& [server, expected] : cases) {
        AppState state;
        state.server_url.store(server);
        EXPECT_EQ(server_origin(state), expected) << server;
    }
}

// Any number of leading slashes resolves to the same page under LOCAL_ASSET_SCHEME with host
// localhost, and the query is kept.
TEST(Navigation, LocalPageUrlIgnoresLeadingSlashes) {
    const std::string expected = std::string(build::LOCAL_ASSET_SCHEME) + "://localhost/index.html?shell=1&mode=classic";
    for (const char* path : {"index.html?shell=1&mode=classic", "/index.html?shell=1&mode=classic",
                             "///index.html?shell=1&mode=classic"}) {
        auto address = local_page_url(path);
        // ASSERT leaves the test on failure, so the dereference below only runs when an address
        // was built.
        ASSERT_TRUE(address) << path;
        EXPECT_EQ(address->serialize(), expected) << path;
    }
}

// Theme text is trimmed (ideographic space and newline included) and lowercased. Only "dark" and
// "system" are kept as they are. Anything else, including full-width letters and "Dark mode",
// becomes "default".
TEST(Navigation, ShellThemeWords) {
    const std::pair<const char*, const char*> cases[] = {
        {" DARK ", "dark"},          {"\u3000System\n", "system"}, {"dark", "dark"},
        {"Dark mode", "default"},    {"", "default"},               {"light", "default"},
        {"ｄａｒｋ", "default"},      {"default", "default"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(normalize_shell_theme(text), expected) << text;
}

}  // namespace
}  // namespace vantrel::desktop
