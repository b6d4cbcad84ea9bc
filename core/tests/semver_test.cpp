#include "vantrel/core/semver.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace semver = vantrel::semver;

namespace {

semver::Version must_parse(const std::string& text) {
    auto v = semver::parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v.value_or(semver::Version{});
}

TEST(Semver, ParsesValidStringsAndWritesThemBack) {
    const std::vector<std::string> valid = {
        "0.0.0",
        "1.2.3",
        "10.20.30",
        "1.0.0-alpha",
        "1.0.0-alpha.1",
        "1.0.0-0.3.7",
        "1.0.0-x.7.z.92",
        "1.0.0-x-y-z.--",
        "1.0.0--",
        "1.0.0-0A.is.legal",
        "1.0.0-alpha+001",
        "1.0.0+20130313144700",
        "1.0.0-beta+exp.sha.5114f85",
        "1.0.0+21AF26D3----117B344092BD",
        "18446744073709551615.0.0",
        "1.2.3-99999999999999999999999",
    };
    for (const auto& text : valid) {
        auto v = semver::parse(text);
        ASSERT_TRUE(v.has_value()) << text;
        EXPECT_EQ(v->to_string(), text);
    }
}

TEST(Semver, KeepsEveryPart) {
    auto v = must_parse("2.0.0-beta.1+7.b");
    EXPECT_EQ(v.major, 2u);
    EXPECT_EQ(v.minor, 0u);
    EXPECT_EQ(v.patch, 0u);
    EXPECT_EQ(v.pre, (std::vector<std::string>{"beta", "1"}));
    EXPECT_EQ(v.build, (std::vector<std::string>{"7", "b"}));
}

TEST(Semver, RefusesInvalidStrings) {
    const std::vector<std::string> invalid = {
        "",
        "1",
        "1.2",
        "1.2.3.4",
        "01.2.3",
        "1.02.3",
        "1.2.03",
        "v1.2.3",
        " 1.2.3",
        "1.2.3 ",
        "1.2.3-",
        "1.2.3+",
        "1.2.3-+b",
        "1.2.3-a..b",
        "1.2.3-a.",
        "1.2.3+b..c",
        "1.2.3-01",
        "1.2.3-a.00",
        "1.2.3-a_b",
        "1.2.3+b+c",
        "1.2.3-ä",
        "1..3",
        "a.b.c",
        "-1.2.3",
        "+1.2.3",
        "1.2.-3",
        "18446744073709551616.0.0",
        "1.99999999999999999999.0",
        std::string("1.2.3\0", 6),
    };
    for (const auto& text : invalid) EXPECT_FALSE(semver::parse(text).has_value()) << text;
}

TEST(Semver, BuildMetadataMayHaveLeadingZeros) {
    EXPECT_EQ(must_parse("1.0.0+001.0002").build, (std::vector<std::string>{"001", "0002"}));
}

TEST(Semver, PrecedenceFollowsTheStandardExample) {
    const std::vector<std::string> ascending = {
        "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
        "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",      "1.0.0",
        "1.0.1",       "1.1.0",         "2.0.0-0",          "2.0.0",
        "10.0.0",
    };
    // Every pair, so the order is checked in both directions and is transitive.
    for (std::size_t i = 0; i < ascending.size(); ++i) {
        for (std::size_t j = 0; j < ascending.size(); ++j) {
            const auto a = must_parse(ascending[i]);
            const auto b = must_parse(ascending[j]);
            EXPECT_EQ(semver::compare(a, b), i <=> j) << ascending[i] << " vs " << ascending[j];
        }
    }
}

TEST(Semver, PrecedenceDetails) {
    struct Case {
        const char* lower;
        const char* higher;
    };
    const Case cases[] = {
        {"1.0.0-2", "1.0.0-10"},              // numeric, not lexical
        {"1.0.0-999", "1.0.0-a"},             // numeric below alphanumeric
        {"1.0.0-Z", "1.0.0-a"},               // ASCII order: upper case first
        {"1.0.0-a.b", "1.0.0-a-b"},           // '-' belongs to the identifier, it separates nothing
        {"1.0.0-9", "1.0.0-18446744073709551616"},  // beyond 64 bits still compares
        {"1.0.0-alpha", "1.0.0-alpha.0"},     // longer set higher when the prefix is equal
        {"1.9.9", "1.10.0"},
    };
    for (const auto& c : cases) {
        EXPECT_LT(must_parse(c.lower), must_parse(c.higher)) << c.lower << " < " << c.higher;
        EXPECT_GT(must_parse(c.higher), must_parse(c.lower)) << c.higher << " > " << c.lower;
    }
}

TEST(Semver, BuildMetadataDoesNotAffectPrecedence) {
    EXPECT_EQ(semver::compare(must_parse("1.0.0+a"), must_parse("1.0.0+b")),
              std::strong_ordering::equal);
    EXPECT_EQ(semver::compare(must_parse("1.0.0-rc.1+x"), must_parse("1.0.0-rc.1")),
              std::strong_ordering::equal);
}

}  // namespace
