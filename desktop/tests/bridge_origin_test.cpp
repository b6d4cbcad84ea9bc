// Which pages receive the bridge, against the server address in effect.

#include <gtest/gtest.h>

#include <string>

#include "bridge.hpp"

namespace vantrel::desktop {
namespace {

struct Case {
    const char* server;
    const char* page;
    bool allowed;
};

TEST(BridgeOrigin, Table) {
    const Case cases[] = {
        // The product's domain and any subdomain depth, over http and https; no bare suffix.
        {"https://chat.other.test", "https://vantrel.example/", true},
        {"https://chat.other.test", "http://a.b.vantrel.example:8080/x", true},
        {"https://chat.other.test", "https://evilvantrel.example/", false},
        {"https://evilvantrel.example", "https://evilvantrel.example/", true},  // the server itself
        {"https://chat.other.test", "ftp://vantrel.example/", false},
        // Loopback: only "localhost" and "127.0.0.1", on any port.
        {"https://chat.other.test", "http://localhost:5173/", true},
        {"https://chat.other.test", "https://127.0.0.1:9/", true},
        {"https://chat.other.test", "http://127.0.0.2/", false},
        {"https://chat.other.test", "http://[::1]/", false},
        // The server's origin: port aside, scheme and host must match.
        {"https://chat.other.test", "https://chat.other.test:8443/app?q#f", true},
        {"https://chat.other.test", "http://chat.other.test/", false},
        {"https://chat.other.test", "https://other.test/", false},
        {"http://10.0.0.5:3000", "http://10.0.0.5/", true},
        // The embedded page over http on the local asset host: refused while the server names
        // another host, allowed when the server is that host or does not parse.
        {"https://chat.other.test", "http://vantrel.localhost/index.html", false},
        {"http://vantrel.localhost", "http://vantrel.localhost/index.html", true},
        {"not a url", "http://vantrel.localhost/index.html", true},
        {"not a url", "https://some.other.test/", false},
        // The embedded page under the custom scheme.
        {"https://chat.other.test", "vantrel://localhost/index.html", true},
        {"https://chat.other.test", "vantrel://vantrel.localhost/", true},
        {"https://chat.other.test", "vantrel://elsewhere/", false},
        {"https://chat.other.test", "file:///tmp/page.html", false},
        {"https://chat.other.test", "about:blank", false},
    };
    for (const Case& c : cases) {
        AppState state;
        state.server_url.store(c.server);
        auto page = url::parse(c.page);
        ASSERT_TRUE(page) << c.page;
        EXPECT_EQ(bridge_origin_allowed(*page, state), c.allowed)
            << "page " << c.page << " with server " << c.server;
    }
}

TEST(BridgeScript, ArgumentsAreJsonLiterals) {
    const std::string script =
        bridge_script("https://a.example", std::string("a\"b\\c\n</script>"),
                      nlohmann::json{{"z", 1}, {"a", "é"}}, "system", "1.1.0");
    EXPECT_TRUE(script.ends_with(
        R"()("https://a.example", "a\"b\\c\n</script>", {"a":"é","z":1}, "system", "1.1.0");)"))
        << script.substr(script.size() - 100);
    EXPECT_TRUE(bridge_script("vantrel://localhost", std::nullopt, std::nullopt, "dark", "1.1.0")
                    .ends_with(R"()("vantrel://localhost", null, null, "dark", "1.1.0");)"));
}

}  // namespace
}  // namespace vantrel::desktop
