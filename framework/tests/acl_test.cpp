// URL patterns, globs, resolution of a grant of rights into command tables, and the access
// check, with the origins, windows and commands our own grant of rights is about.

#include <gtest/gtest.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vantrel/fw/acl.hpp"
#include "vantrel/core/url.hpp"
#include "vantrel/build_values.hpp"

namespace acl = vantrel::fw::acl;
namespace url = vantrel::url;
namespace build = vantrel::build;

namespace {

// A URL that fails to parse is recorded as a non-fatal failure, and an empty Url is returned so
// that the remaining cases still run.
url::Url parse_url(std::string_view text) {
    auto parsed = url::parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : url::Url{};
}

// A pattern that fails to compile is reported with its error text as a test failure.
acl::UrlPattern compile_url_pattern(std::string_view source) {
    auto pattern = acl::UrlPattern::compile(source);
    if (!pattern) ADD_FAILURE() << pattern.error();
    return *pattern;
}

// ---- URL patterns: the standard's own test data ---------------------------------------

// The test data spells some deliberately broken strings with unpaired UTF-16 surrogates,
// which a strict JSON reader refuses; they become U+FFFD, which keeps those patterns broken.
std::string replace_lone_surrogates(const std::string& text) {
    const auto unit = [&](std::size_t at) -> unsigned {
        if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return 0;
        unsigned value = 0;
        std::from_chars(text.data() + at + 2, text.data() + at + 6, value, 16);
        return value;
    };
    const auto high = [](unsigned u) { return u >= 0xD800 && u <= 0xDBFF; };
    const auto low = [](unsigned u) { return u >= 0xDC00 && u <= 0xDFFF; };
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] != '\\') {
            out += text[i++];
        } else if (i + 1 < text.size() && text[i + 1] != 'u') {
            out.append(text, i, 2);
            i += 2;
        } else if (high(unit(i)) && low(unit(i + 6))) {
            out.append(text, i, 12);
            i += 12;
        } else if (high(unit(i)) || low(unit(i))) {
            out += "\\ufffd";
            i += 6;
        } else {
            out.append(text, i, 6);
            i += 6;
        }
    }
    return out;
}

// Every constructor-string pattern of the data either compiles and matches exactly as the
// standard says, or is refused: a pattern is never half understood. The standard's
// errors are refused too.
TEST(UrlPatternStandardData, MatchesAsTheStandardOrRefuses) {
    // URLPATTERN_DATA names the data file; if it cannot be opened, the test stops at once rather
    // than passing with no cases.
    std::ifstream file(URLPATTERN_DATA);
    ASSERT_TRUE(file) << URLPATTERN_DATA;
    std::stringstream raw;
    raw << file.rdbuf();
    const auto cases = nlohmann::json::parse(replace_lone_surrogates(raw.str()));

    int compiled_cases = 0;
    for (const auto& test : cases) {
        const auto& pattern_args = test.at("pattern");
        // Only cases whose pattern is a single constructor string are exercised; cases with a base
        // URL, options or a dictionary are skipped.
        if (pattern_args.size() != 1 || !pattern_args[0].is_string()) continue;  // base URLs, options, dicts
        const std::string source = pattern_args[0];
        const auto pattern = acl::UrlPattern::compile(source);
        // A case the standard marks as an error must be refused by compile; that check runs before
        // the skip for unsupported syntax, so an error pattern is never silently skipped.
        if (test.at("expected_obj") == "error") {
            EXPECT_FALSE(pattern) << source << " must be refused";
            continue;
        }
        // A valid pattern outside the subset may be refused without failing; the count at the end
        // keeps that from growing unnoticed.
        if (!pattern) continue;  // syntax we do not support
        ++compiled_cases;
        const auto& inputs = test.at("inputs");
        ASSERT_TRUE(inputs.size() == 1 && inputs[0].is_string()) << source;
        const auto input = url::parse(inputs[0].get<std::string>());
        // The data gives a null expected_match when the input must not match.
        const bool expected = !test.at("expected_match").is_null();
        // An input the URL parser rejects counts as a non-match.
        EXPECT_EQ(input && pattern->matches(*input), expected) << source << " against " << inputs[0];
    }
    // The patterns of the data inside our subset; fewer means compile() refuses too much.
    EXPECT_EQ(compiled_cases, 9);
}

// ---- URL patterns: our grants -----------------------------------------------------------

TEST(UrlPattern, EachRemoteGrantMatchesItsOwnPages) {
    // Five grant patterns in a fixed order; each case spells one character per pattern, so "01000"
    // means only the wildcard-subdomain pattern matches.
    const std::string domain(build::PRODUCT_DOMAIN);
    const std::string local_host(build::LOCAL_ASSET_HOST);
    const std::vector<acl::UrlPattern> patterns = {
        compile_url_pattern("https://" + domain + "/*"),    compile_url_pattern("https://*." + domain + "/*"),
        compile_url_pattern("http://localhost:*/*"),        compile_url_pattern("http://127.0.0.1:*/*"),
        compile_url_pattern("http://" + local_host + "/*"),
    };
    struct Case {
        std::string url;
        std::string matching;  // one character per pattern: '1' matches
    };
    const std::vector<Case> cases = {
        {"https://" + domain, "10000"},
        {"https://" + domain + "/chat/c/42?x=1#top", "10000"},
        {"https://" + domain + ":443/", "10000"},  // the default port is no port
        {"https://user:secret@" + domain + "/", "10000"},
        {"https://" + domain + ":8443/", "00000"},
        {"http://" + domain + "/", "00000"},
        {"https://chat." + domain + "/", "01000"},
        {"https://a.b.c." + domain + "/x", "01000"},
        {"https://CHAT." + domain + "/", "01000"},  // hosts are compared in their parsed form
        {"https://evil" + domain + "/", "00000"},
        {"https://" + domain + ".evil.example/", "00000"},
        {"https://chat." + domain + ":8443/", "00000"},
        {"http://localhost:1420/", "00100"},
        {"http://localhost/", "00100"},
        {"https://localhost:1420/", "00000"},
        {"http://127.0.0.1:8080/x", "00010"},
        {"http://0x7f.1:8080/", "00010"},  // the same address, written another way
        {"https://127.0.0.1/", "00000"},
        {"http://127.0.0.2:8080/", "00000"},
        {"http://[::1]:8080/", "00000"},
        {"http://" + local_host + "/index.html", "00001"},
        {"http://" + local_host + ":8080/", "00000"},
        {"https://" + local_host + "/", "00000"},
        {std::string(build::LOCAL_ASSET_SCHEME) + "://localhost/index.html", "00000"},
    };
    for (const auto& test : cases) {
        const url::Url target = parse_url(test.url);
        std::string matching;
        // Builds the result string in pattern order so one comparison shows every pattern's
        // verdict.
        for (const auto& pattern : patterns) matching += pattern.matches(target) ? '1' : '0';
        EXPECT_EQ(matching, test.matching) << test.url;
    }
}

// Literal parts of a pattern are normalised the same way the URL parser normalises a URL: scheme
// and host are lowercased, a default or zero-padded port is dropped, short IPv4 forms are
// expanded, non-ASCII hosts compare in punycode and non-ASCII paths percent-encoded. A pattern
// without a pathname matches any path, while "/" matches only "/".
TEST(UrlPattern, CanonicalisesLiteralsAsTheUrlParserDoes) {
    const struct {
        std::string_view pattern, url;
        bool expected;
    } cases[] = {
        {"HTTPS://Vantrel.Example/*", "https://vantrel.example/a", true},
        {"https://vantrel.example:443/*", "https://vantrel.example/", true},
        {"https://vantrel.example:0443/*", "https://vantrel.example/", true},
        {"http://127.1/*", "http://127.0.0.1/", true},
        {"https://b\xC3\xBC"
         "cher.example/*",
         "https://xn--bcher-kva.example/", true},
        {"https://*.b\xC3\xBC"
         "cher.example/*",
         "https://www.xn--bcher-kva.example/", true},
        {"https://vantrel.example/caf\xC3\xA9/*", "https://vantrel.example/caf%C3%A9/menu", true},
        {"https://vantrel.example/a b", "https://vantrel.example/a%20b", true},
        {"https://vantrel.example", "https://vantrel.example/any/path", true},  // no pathname: any
        {"https://vantrel.example/", "https://vantrel.example/x", false},
        {"https://vantrel.example/a*c", "https://vantrel.example/abbbc", true},
        {"https://vantrel.example/a*c", "https://vantrel.example/abbbcd", false},
        {"https://vantrel.example/*.js", "https://vantrel.example/x/y.js", true},  // '*' crosses '/'
        {"https://vantrel.example:8*/*", "https://vantrel.example:8443/", true},
        {"https://vantrel.example:8*/*", "https://vantrel.example/", false},
        {"http*://vantrel.example/*", "http://vantrel.example/", true},
        {"http*://vantrel.example/*", "ws://vantrel.example/", false},
    };
    // Every case compiles; only the match result differs.
    for (const auto& test : cases) {
        EXPECT_EQ(compile_url_pattern(test.pattern).matches(parse_url(test.url)), test.expected)
            << test.pattern << " against " << test.url;
    }
}

// Each source uses a feature of the full pattern syntax that the subset lacks, or is not a valid
// absolute URL with an authority; all must be refused outright.
TEST(UrlPattern, RefusesSyntaxItDoesNotImplement) {
    for (const std::string_view source : {
             "https://:sub.vantrel.example/*",    // named group
             "https://vantrel.example/:page",     // named group
             "https://vantrel.example/(.*)",      // regular expression
             "https://{www.}?vantrel.example/*",  // group and modifier
             "https://vantrel.example/*+",        // modifier
             "https://vantrel.example/**",        // modifier on a wildcard
             "https://vantrel.example/\\*",       // escape
             "https://vantrel.example/*?q=1",     // search
             "https://vantrel.example/#top",      // hash
             "https://user@vantrel.example/",     // username
             "http://[::1]:*/*",                  // IPv6 brackets
             "/relative/*",                       // no protocol, no host
             "vantrel.example/*",                 // no protocol
             "data:text/plain,x",                 // no authority
             "https://vantrel.example/a/../b",    // dot segments
             "https://vantrel.example:99999/",    // port out of range
             "https://vantrel.example:8a/",       // port not a number
             "https://bad%host.example/",         // forbidden host character
             "1http://vantrel.example/",          // protocol must start with a letter
             "https://vantrel.example/a\tb",      // control characters
             "https://vantrel example/",          // a space in a host
         }) {
        EXPECT_FALSE(acl::UrlPattern::compile(source)) << source;
    }
}

// ---- globs ---------------------------------------------------------------------------------

TEST(GlobPattern, MatchesShellStyle) {
    // Globs match the whole text and are case-sensitive: "*" also matches the empty string, "?"
    // exactly one character, and "!" or "^" negates a class. A "]" first in a class is literal, as
    // is a trailing "-" and a "*" inside brackets.
    const struct {
        std::string_view glob, text;
        bool expected;
    } cases[] = {
        {"main", "main", true},
        {"main", "main2", false},
        {"main", "mai", false},
        {"main", "Main", false},
        {"main", "", false},
        {"*", "", true},
        {"*", "anything", true},
        {"m*n", "main", true},
        {"m*n", "mains", false},
        {"*a*b", "xaxab", true},
        {"*a*b", "xaxa", false},
        {"m?in", "main", true},
        {"m?in", "min", false},
        {"[a-c]x", "bx", true},
        {"[a-c]x", "dx", false},
        {"[!a-c]x", "bx", false},
        {"[^a-c]x", "dx", true},
        {"[]]", "]", true},
        {"[!]]", "]", false},
        {"[!]]", "a", true},
        {"[a-]", "-", true},
        {"win-[0-9][0-9]", "win-42", true},
        {"win-[0-9][0-9]", "win-4a", false},
        {"[*]", "*", true},
        {"[*]", "x", false},
    };
    for (const auto& test : cases) {
        auto glob = acl::GlobPattern::compile(test.glob);
        ASSERT_TRUE(glob) << test.glob;
        EXPECT_EQ(glob->matches(test.text), test.expected) << test.glob << " against " << test.text;
    }
    // Unclosed classes, the empty class "[]" and the reversed range "[z-a]" are refused at compile
    // time.
    for (const std::string_view bad : {"[abc", "[", "[!", "[]", "[z-a]"})
        EXPECT_FALSE(acl::GlobPattern::compile(bad)) << bad;
}

// ---- resolution and the access check ---------------------------------------------------

// A stand-in for the application's manifest: two commands, allow/deny each.
acl::PermissionManifestMap manifests_with_app() {
    // The platform manifests plus an application manifest under app_manifest_key, in which each
    // command gets one allow and one deny permission.
    acl::PermissionManifestMap manifests = acl::platform_manifests();
    acl::PermissionManifest app;
    // "open_shell" yields the permission names "allow-open-shell" and "deny-open-shell", while the
    // command itself keeps its underscore.
    for (const std::string command : {"session", "open_shell"}) {
        std::string name = command;
        std::replace(name.begin(), name.end(), '_', '-');
        // Each entry holds its own identifier, then the commands it allows, then the commands it
        // denies.
        app.permissions["allow-" + name] = {"allow-" + name, {command}, {}};
        app.permissions["deny-" + name] = {"deny-" + name, {}, {command}};
    }
    manifests[std::string(acl::app_manifest_key)] = std::move(app);
    return manifests;
}

// The grant used by the tests below: the window "main" only, the application's own pages, five
// remote patterns, and twelve permission identifiers, each in the form manifest name, colon,
// permission.
acl::Capability grant_of_rights() {
    acl::Capability capability;
    capability.windows = {"main"};
    capability.local = true;
    // The same five patterns, in the same order, as the pattern test above, so the grant order
    // checked below matches them.
    capability.remote_patterns = {"https://" + std::string(build::PRODUCT_DOMAIN) + "/*",
                                  "https://*." + std::string(build::PRODUCT_DOMAIN) + "/*", "http://localhost:*/*",
                                  "http://127.0.0.1:*/*", "http://" + std::string(build::LOCAL_ASSET_HOST) + "/*"};
    capability.permissions = {"__app__:allow-session",
                              "__app__:allow-open-shell",
                              "fw:default",
                              "fw.windows:allow-close",
                              "fw.windows:allow-minimize",
                              "fw.windows:allow-set-focus",
                              "fw.windows:allow-start-dragging",
                              "fw.windows:allow-toggle-maximize",
                              "fw.windows:allow-is-maximized",
                              "fw.webviews:allow-set-webview-focus",
                              "dialog:default",
                              "window-state:default"};
    return capability;
}

// Each granting permission yields one grant per origin, five remote plus one local. is_maximized
// is reached through both the windows default set and the explicit permission, so it gets 2 × 6 =
// 12 grants.
TEST(Resolve, OneGroupOfGrantsPerGrantingPermission) {
    const acl::CommandAuthority authority = acl::resolve(manifests_with_app(), grant_of_rights());
    // 2 application commands and the 104 platform commands the grant of rights reaches.
    EXPECT_EQ(authority.allowed.size(), 2u + 104u);
    // The grant of rights contains no deny permission.
    EXPECT_TRUE(authority.denied.empty());
    // 13 platform manifests plus the application's.
    EXPECT_EQ(authority.manifests.size(), 14u);

    // Remote patterns in order, then the local grant, each for the window "main" only.
    const auto& grants = authority.allowed.at("session");
    // 5 remote patterns + 1 local grant = 6.
    ASSERT_EQ(grants.size(), 6u);
    const auto& remotes = grant_of_rights().remote_patterns;
    // Remote grants keep the order of remote_patterns, and each one records its source text.
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(grants[i].origin, acl::CommandGrant::Origin::Remote);
        ASSERT_TRUE(grants[i].remote);
        EXPECT_EQ(grants[i].remote->source(), remotes[i]);
    }
    // The local grant comes last and carries no URL pattern.
    EXPECT_EQ(grants[5].origin, acl::CommandGrant::Origin::Local);
    EXPECT_FALSE(grants[5].remote);
    for (const auto& grant : grants) {
        ASSERT_EQ(grant.window_patterns.size(), 1u);
        EXPECT_EQ(grant.window_patterns[0].source(), "main");
        EXPECT_TRUE(grant.webview_patterns.empty());
        EXPECT_FALSE(grant.scope_id);
    }
    // Allowed by the windows default set and by the explicit permission: two groups.
    EXPECT_EQ(authority.allowed.at("fw.windows/is_maximized").size(), 12u);
    // The application's own commands keep their bare names; platform commands are qualified.
    EXPECT_FALSE(authority.allowed.contains("__app__/session"));
    // Reached through "dialog:default"; no permission in the grant of rights names the updater
    // manifest.
    EXPECT_TRUE(authority.allowed.contains("dialog/message"));
    EXPECT_FALSE(authority.allowed.contains("updater/check_for_update"));
}

TEST(AccessCheck, ByOriginWindowAndCommand) {
    const acl::CommandAuthority authority = acl::resolve(manifests_with_app(), grant_of_rights());
    const std::string domain(build::PRODUCT_DOMAIN);
    const std::string local_host(build::LOCAL_ASSET_HOST);

    // A window must match the glob "main" exactly, so "main-2" is refused. Plain http on the
    // product domain matches no pattern, and "fw/default" names a set rather than a command. An
    // empty key is also refused.
    const struct {
        std::string key;
        std::string page;  // "" is one of the application's own pages
        std::string window;
        bool expected;
    } cases[] = {
        {"session", "", "main", true},
        {"session", "https://" + domain + "/chat", "main", true},
        {"session", "https://chat." + domain + "/", "main", true},
        {"session", "http://" + domain + "/", "main", false},
        {"session", "https://evil" + domain + "/", "main", false},
        {"session", "https://chat.other.example/", "main", false},  // a self-hosted server elsewhere
        {"session", "http://localhost:1420/", "main", true},
        {"session", "https://localhost:1420/", "main", false},
        {"session", "http://127.0.0.1:5173/", "main", true},
        {"session", "https://127.0.0.1/", "main", false},
        {"session", "http://127.0.0.2:5173/", "main", false},
        {"session", "http://" + local_host + "/index.html", "main", true},
        {"session", "", "other", false},
        {"session", "https://" + domain + "/", "settings", false},
        {"session", "", "main-2", false},
        {"open_shell", "", "main", true},
        {"login", "", "main", false},  // a command the tables lack
        {"fw.windows/close", "", "main", true},
        {"fw.windows/start_dragging", "https://" + domain + "/", "main", true},
        {"fw.windows/is_maximized", "http://localhost:1/", "main", true},
        {"fw.windows/create_window", "", "main", false},  // no window creation
        {"fw.windows/set_title", "", "main", false},
        {"fw.webviews/set_webview_focus", "", "main", true},
        {"fw.webviews/create_webview", "", "main", false},
        {"fw.app/app_version", "", "main", true},
        {"fw.app/show_app", "", "main", false},
        {"dialog/message", "", "main", true},
        {"dialog/open", "", "main", true},
        {"dialog/save", "", "main", true},
        {"dialog/ask", "", "main", false},  // ask and confirm travel as "message"
        {"window-state/restore_state", "", "main", true},
        {"updater/check_for_update", "", "main", false},
        {"updater/download_and_install_update", "https://" + domain + "/", "main", false},
        {"fw/default", "", "main", false},
        {"", "", "main", false},
    };
    // Each case runs on its own: the parsed page lives only for this iteration.
    for (const auto& test : cases) {
        std::optional<url::Url> page;
        if (!test.page.empty()) page = parse_url(test.page);
        // A caller is its window label, whether it is one of the application's own pages, and a
        // pointer to the page's URL, or null for a local caller.
        const acl::Caller caller{test.window, test.page.empty(), page ? &*page : nullptr};
        EXPECT_EQ(authority.permits(test.key, caller), test.expected)
            << test.key << " from " << (test.page.empty() ? "the application's pages" : test.page) << " in "
            << test.window;
    }
}

// Two grant groups for one command must decide exactly as one would: for every page and window,
// is_maximized (12 grants) gets the same answer as close (6 grants).
TEST(AccessCheck, TwelveGrantsDecideAsSix) {
    const acl::CommandAuthority authority = acl::resolve(manifests_with_app(), grant_of_rights());
    const std::string domain(build::PRODUCT_DOMAIN);
    // One page for each remote pattern, a local caller, plain http on the product domain and an
    // unrelated host, so both allowed and refused outcomes are compared.
    const std::vector<std::string> pages = {"",
                                            "https://" + domain + "/",
                                            "https://x." + domain + "/",
                                            "http://" + domain + "/",
                                            "http://localhost:3000/",
                                            "http://127.0.0.1:3000/",
                                            "http://" + std::string(build::LOCAL_ASSET_HOST) + "/",
                                            "https://elsewhere.example/"};
    for (const std::string& text : pages) {
        for (const std::string_view window : {"main", "other"}) {
            std::optional<url::Url> page;
            if (!text.empty()) page = parse_url(text);
            const acl::Caller caller{window, text.empty(), page ? &*page : nullptr};
            EXPECT_EQ(authority.permits("fw.windows/is_maximized", caller),
                      authority.permits("fw.windows/close", caller))
                << text << " in " << window;
        }
    }
}

// Adding "fw.windows:deny-close" records six denials for close, one per origin, and the denial
// beats the allow for close while minimize keeps its grant.
TEST(AccessCheck, ADenialWinsOverAGrant) {
    acl::Capability capability = grant_of_rights();
    capability.permissions.push_back("fw.windows:deny-close");
    const acl::CommandAuthority authority = acl::resolve(manifests_with_app(), capability);
    ASSERT_EQ(authority.denied.size(), 1u);
    // The denial spreads over the same five remote patterns and the local origin as the grants.
    EXPECT_EQ(authority.denied.at("fw.windows/close").size(), 6u);
    const acl::Caller local{"main", true, nullptr};
    EXPECT_FALSE(authority.permits("fw.windows/close", local));
    EXPECT_TRUE(authority.permits("fw.windows/minimize", local));
}

// A caller that is neither local nor has a page URL matches no grant, even in the window "main".
TEST(AccessCheck, ACallerWithoutPageOrLocalMarkMatchesNothing) {
    const acl::CommandAuthority authority = acl::resolve(manifests_with_app(), grant_of_rights());
    EXPECT_FALSE(authority.permits("session", acl::Caller{"main", false, nullptr}));
}

TEST(ResolveTest, BrokenTablesStopTheBuild) {
    // Applies one change to the grant of rights and returns the message of the std::logic_error
    // thrown by resolve, or "resolved" when nothing is thrown, which then fails the substring
    // check.
    const auto broken = [](auto change) -> std::string {
        acl::Capability capability = grant_of_rights();
        change(capability);
        try {
            acl::resolve(manifests_with_app(), capability);
        } catch (const std::logic_error& error) {
            return error.what();
        }
        return "resolved";
    };
    const auto has = [](const std::string& text, std::string_view part) {
        return text.find(part) != std::string::npos;
    };
    // The permission is not in the windows manifest.
    EXPECT_TRUE(has(broken([](auto& c) { c.permissions.push_back("fw.windows:allow-fly"); }),
                    "unknown permission \"fw.windows:allow-fly\""));
    // The prefix names no manifest in the map.
    EXPECT_TRUE(has(broken([](auto& c) { c.permissions.push_back("nowhere:default"); }), "unknown manifest"));
    // The application manifest built here has no default set.
    EXPECT_TRUE(has(broken([](auto& c) { c.permissions.push_back("__app__:default"); }), "has no default set"));
    // An identifier without a manifest prefix and colon.
    EXPECT_TRUE(has(broken([](auto& c) { c.permissions.push_back("allow-session"); }), "names no manifest"));
    // A named group, which UrlPattern::compile refuses.
    EXPECT_TRUE(has(broken([](auto& c) { c.remote_patterns.push_back("https://:x/*"); }), "URL pattern"));
    // An unclosed class, which GlobPattern::compile refuses.
    EXPECT_TRUE(has(broken([](auto& c) { c.windows.push_back("[main"); }), "glob"));
}

// ---- the platform's manifests ------------------------------------------------------------

TEST(PlatformManifests, SizesAndDefaultSets) {
    // Expected number of permissions and default-set members for each platform manifest; "fw"
    // holds no permissions, and its default set names the other sets.
    const acl::PermissionManifestMap manifests = acl::platform_manifests();
    const struct {
        std::string_view key;
        std::size_t permissions, default_set;
    } expected[] = {
        {"dialog", 10, 3},      {"fw", 0, 9},           {"fw.app", 30, 8},       {"fw.events", 8, 4},
        {"fw.images", 10, 5},   {"fw.menus", 44, 22},   {"fw.paths", 16, 8},     {"fw.resources", 2, 1},
        {"fw.trays", 24, 12},   {"fw.webviews", 36, 4}, {"fw.windows", 156, 28}, {"updater", 8, 4},
        {"window-state", 6, 3},
    };
    // The manifest count must match too, so an added or removed manifest fails here.
    ASSERT_EQ(manifests.size(), std::size(expected));
    std::size_t total = 0;
    for (const auto& want : expected) {
        const auto& manifest = manifests.at(std::string(want.key));
        EXPECT_EQ(manifest.permissions.size(), want.permissions) << want.key;
        ASSERT_TRUE(manifest.default_set) << want.key;
        EXPECT_EQ(manifest.default_set->permissions.size(), want.default_set) << want.key;
        // 10+0+30+8+10+44+16+2+24+36+156+8+6 = 350, the total checked below.
        total += manifest.permissions.size();
        // Each permission names one command, allowed or denied, under its "allow-"/"deny-" name.
        for (const auto& [id, permission] : manifest.permissions) {
            EXPECT_EQ(id, permission.identifier);
            // Every permission allows or denies exactly one command, never both and never none.
            EXPECT_EQ(permission.allow.size() + permission.deny.size(), 1u) << id;
            const bool allows = !permission.allow.empty();
            EXPECT_TRUE(id.starts_with(allows ? "allow-" : "deny-")) << id;
        }
        // A default set names only permissions that exist (or, in the umbrella, other sets).
        for (const std::string& member : manifest.default_set->permissions)
            EXPECT_TRUE(member.ends_with(":default") || manifest.permissions.contains(member)) << member;
    }
    EXPECT_EQ(total, 350u);
    const auto& dialog = manifests.at("dialog").permissions;
    // ask and confirm have permissions of their own but govern the command "message", which is why
    // dialog/ask is refused as a key in the access check.
    EXPECT_EQ(dialog.at("allow-ask").allow, std::vector<std::string>{"message"});
    EXPECT_EQ(dialog.at("deny-confirm").deny, std::vector<std::string>{"message"});
    EXPECT_EQ(manifests.at("dialog").default_set->permissions,
              (std::vector<std::string>{"allow-message", "allow-save", "allow-open"}));
    EXPECT_EQ(manifests.at("window-state").permissions.at("allow-restore-state").allow,
              std::vector<std::string>{"restore_state"});
}

}  // namespace
