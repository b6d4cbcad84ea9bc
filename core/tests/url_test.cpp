// The URL parser as the rest of the program uses it: component accessors, the failure
// phrases that reach users, and robustness on arbitrary input. Full standard conformance
// is checked by url_conformance against the shared data files.

#include "vantrel/core/url.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>

namespace {

using vantrel::url::parse;
using vantrel::url::Url;

struct ComponentCase {
    std::string_view input;
    std::string_view scheme;
    std::optional<std::string_view> host;
    std::optional<std::uint16_t> port;
    std::string_view path;
    std::optional<std::string_view> query;
    std::optional<std::string_view> fragment;
};

TEST(UrlParse, Components) {
    const ComponentCase cases[] = {
        {"https://chat.vantrel.example", "https", "chat.vantrel.example", {}, "/", {}, {}},
        {"http://10.0.0.5:8000/api/v1/", "http", "10.0.0.5", 8000, "/api/v1/", {}, {}},
        // The scheme's default port is dropped; any other is kept.
        {"https://10.0.0.5:443/api/v1", "https", "10.0.0.5", {}, "/api/v1", {}, {}},
        {"http://10.0.0.5:443/", "http", "10.0.0.5", 443, "/", {}, {}},
        // A bare "?" or "#" is an empty query or fragment, not an absent one.
        {"https://10.0.0.5/?", "https", "10.0.0.5", {}, "/", "", {}},
        {"https://10.0.0.5/#", "https", "10.0.0.5", {}, "/", {}, ""},
        {"https://h/p?a=1&b=%20#frag", "https", "h", {}, "/p", "a=1&b=%20", "frag"},
        {"https://[::1]:8443/base", "https", "[::1]", 8443, "/base", {}, {}},
        {"https://[0:0:0:0:0:FFFF:10.0.0.5]/", "https", "[::ffff:a00:5]", {}, "/", {}, {}},
        // Scheme and host are lower-cased, the path keeps its case.
        {"HTTPS://Chat.VANTREL.Example/Base/API", "https", "chat.vantrel.example", {}, "/Base/API", {}, {}},
        {"https://B\u00fccher.example/", "https", "xn--bcher-kva.example", {}, "/", {}, {}},
        {"https://0x7f.1/", "https", "127.0.0.1", {}, "/", {}, {}},
        {"https://x/a/./b/../c d", "https", "x", {}, "/a/c%20d", {}, {}},
        {"  https://x/\ta\nb  ", "https", "x", {}, "/ab", {}, {}},
        {"file:///C|/dir/../..", "file", "", {}, "/C:/", {}, {}},
        {"mailto:someone@example.com", "mailto", {}, {}, "someone@example.com", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto url = parse(c.input);
        ASSERT_TRUE(url.has_value()) << url.error();
        EXPECT_EQ(url->scheme(), c.scheme);
        EXPECT_EQ(url->host(), c.host ? std::optional<std::string>(*c.host) : std::nullopt);
        EXPECT_EQ(url->port(), c.port);
        EXPECT_EQ(url->path(), c.path);
        EXPECT_EQ(url->query(), c.query ? std::optional<std::string>(*c.query) : std::nullopt);
        EXPECT_EQ(url->fragment(), c.fragment ? std::optional<std::string>(*c.fragment) : std::nullopt);
    }
}

TEST(UrlParse, CredentialsSerialisationAndOrigin) {
    const auto url = parse("HTTPS://us%65r:p@ss@Host.example:8443/a?q#f");
    ASSERT_TRUE(url.has_value()) << url.error();
    EXPECT_EQ(url->username(), "us%65r");
    EXPECT_EQ(url->password(), "p%40ss");
    EXPECT_TRUE(url->is_special());
    EXPECT_FALSE(url->has_opaque_path());
    EXPECT_EQ(url->serialize(), "https://us%65r:p%40ss@host.example:8443/a?q#f");
    EXPECT_EQ(url->serialize(true), "https://us%65r:p%40ss@host.example:8443/a?q");
    EXPECT_EQ(url->origin(), "https://host.example:8443");

    const auto opaque = parse("data:text/plain,hi");
    ASSERT_TRUE(opaque.has_value());
    EXPECT_TRUE(opaque->has_opaque_path());
    EXPECT_FALSE(opaque->is_special());
    EXPECT_EQ(opaque->origin(), "null");
}

TEST(UrlParse, ResolvesAgainstBase) {
    const auto base = parse("https://10.0.0.5:8443/app/page?x#y");
    ASSERT_TRUE(base.has_value());
    const struct {
        std::string_view input;
        std::string_view href;
    } cases[] = {
        {"../api/v1/chats?limit=5", "https://10.0.0.5:8443/api/v1/chats?limit=5"},
        {"?z", "https://10.0.0.5:8443/app/page?z"},
        {"#top", "https://10.0.0.5:8443/app/page?x#top"},
        {"//other.example/", "https://other.example/"},
        {"", "https://10.0.0.5:8443/app/page?x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto url = parse(c.input, &*base);
        ASSERT_TRUE(url.has_value()) << url.error();
        EXPECT_EQ(url->serialize(), c.href);
    }
}

TEST(UrlParse, FailurePhrases) {
    const struct {
        std::string_view input;
        std::string_view phrase;
    } cases[] = {
        {"https://", "empty host"},
        {"https://user@/x", "empty host"},
        {"https://x:99999", "invalid port number"},
        {"https://x:80a/", "invalid port number"},
        {"10.0.0.5/next?u=https://10.0.0.6", "relative URL without a base"},
        {"https://[::1", "invalid IPv6 address"},
        {"https://[1:2:3]/", "invalid IPv6 address"},
        {"https://256.0.0.1/", "invalid IPv4 address"},
        {"https://a b/", "invalid domain character"},
        {"sc://a^b/", "invalid domain character"},
        {"https://xn--a.\u00df/", "invalid international domain name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto url = parse(c.input);
        ASSERT_FALSE(url.has_value()) << url->serialize();
        EXPECT_EQ(url.error(), c.phrase);
    }
}

TEST(UrlDomainToAscii, MapsAndRefuses) {
    EXPECT_EQ(vantrel::url::domain_to_ascii("B\u00fccher.DE"), "xn--bcher-kva.de");
    EXPECT_EQ(vantrel::url::domain_to_ascii("Chat.Example"), "chat.example");
    EXPECT_EQ(vantrel::url::domain_to_ascii("\u4f60\u597d\u3002example"), "xn--6qq79v.example");
    EXPECT_EQ(vantrel::url::domain_to_ascii("").error(), "empty host");
    EXPECT_EQ(vantrel::url::domain_to_ascii("a:b").error(), "invalid domain character");
}

// International names follow UTS #46 as the URL Standard sets it up: symbols map, labels
// have no DNS length limit, and the joiner and bidi rules hold across the whole name.
TEST(UrlDomainToAscii, FollowsUts46AsTheUrlStandardUsesIt) {
    const std::string long_label = "x" + std::string(70, '0') + "\u00e9";
    const struct {
        std::string domain;
        std::optional<std::string_view> ascii;  // nothing: refused
    } cases[] = {
        {"\u2603.example", "xn--n3h.example"},
        {"\u2665.NET", "xn--g6h.net"},
        {"\u00e9-.x", "xn----9fa.x"},  // a hyphen at the end of a label is allowed
        {long_label, "xn--x0000000000000000000000000000000000000000000000000000000000000000000000-big"},
        {"\uff21\uff22\u3002example", "ab.example"},  // full-width letters and full stop
        {"a\u200cb.\u00e9", std::nullopt},               // a joiner outside its context
        {"0a.\u05d0", std::nullopt},                      // the bidi rule binds the ASCII label too
        {"\u05d0a.example", std::nullopt},                // a right-to-left label with a Latin letter
        {"xn--a.\u00e9", std::nullopt},                   // Punycode that does not decode
        {"\ufdd0.example", std::nullopt},                 // a noncharacter
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.domain);
        const auto ascii = vantrel::url::domain_to_ascii(c.domain);
        if (c.ascii) {
            EXPECT_EQ(ascii, *c.ascii);
        } else {
            ASSERT_FALSE(ascii.has_value()) << *ascii;
            EXPECT_EQ(ascii.error(), "invalid international domain name");
        }
    }
}

// Random and mutated inputs must never crash the parser, and whatever it accepts must
// serialise to a URL that parses back to the same serialisation.
TEST(UrlParse, SurvivesRandomInputAndSerialisesIdempotently) {
    const std::string_view seeds[] = {
        "https://chat.vantrel.example/api/v1/",
        "http://user:pw@10.0.0.5:8000/a/../b?q=1#f",
        "https://[::ffff:10.0.0.5]:8443/base",
        "file:///C:/dir/file.txt",
        "non-special://host:1/p%2e/..?x#y",
        "mailto:a@b.c",
        "https://B\u00fccher.example\u3002de/",
        "//host/path",
        "../rel?x",
        "0x7f.0.0.1:80",
    };
    const std::string_view pieces[] = {
        ":",      "/",      "//",     "\\",     "?",      "#",    "@",    "[",     "]",     "%",      "%2e",
        ".",      "..",     " ",      "\t",     "0x",     "::",   "255",  "99999", "file:", "https:", "xn--",
        "\u00df", "\u00e4", "\u3002", "\uff0e", "\u0338", "\xff", "\xc3", "|",     "C:",    "^",
    };
    const auto base = parse("https://base.example/dir/page?q#f");
    ASSERT_TRUE(base.has_value());

    std::mt19937 rng(20240601);
    const auto pick = [&](std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
    };
    constexpr int kIterations = 20000;
    int accepted = 0;
    for (int i = 0; i < kIterations; ++i) {
        std::string input;
        if (i % 4 == 0) {
            const std::size_t length = pick(48);
            for (std::size_t k = 0; k < length; ++k) input += static_cast<char>(pick(256));
        } else {
            input = seeds[pick(std::size(seeds))];
            const std::size_t edits = 1 + pick(4);
            for (std::size_t k = 0; k < edits; ++k) {
                const std::size_t at = input.empty() ? 0 : pick(input.size() + 1);
                switch (pick(3)) {
                    case 0: input.insert(at, pieces[pick(std::size(pieces))]); break;
                    case 1: input.erase(at, 1 + pick(3)); break;
                    default: input.insert(at, 1, static_cast<char>(pick(256))); break;
                }
            }
        }
        for (const Url* with_base : {static_cast<const Url*>(nullptr), &*base}) {
            const auto url = parse(input, with_base);
            if (!url) continue;
            ++accepted;
            const std::string href = url->serialize();
            const auto again = parse(href);
            ASSERT_TRUE(again.has_value()) << "input " << testing::PrintToString(input) << " gave " << href
                                           << " which fails: " << again.error();
            ASSERT_EQ(again->serialize(), href) << "input " << testing::PrintToString(input);
        }
    }
    // The round-trip check only means something if plenty of inputs are accepted.
    EXPECT_GT(accepted, kIterations / 2);
}

}  // namespace
