// The reader for JSON from outside: nesting up to the limit is read, one level more is refused
// before anything deep is built, whatever the depth, and the service's answers go through it.

#include <gtest/gtest.h>

#include <string>

#include "client.hpp"
#include "json_text.hpp"

namespace vantrel {
namespace {

// `levels` arrays (or objects holding "k") around a 1.
std::string nested(int levels, bool objects = false) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += objects ? "{\"k\":" : "[";
    text += "1";
    for (int i = 0; i < levels; ++i) text += objects ? "}" : "]";
    return text;
}

const std::string kTooDeep = "JSON nested deeper than 512 levels";

TEST(JsonText, NestingUpToTheLimitIsReadAndBeyondItRefused) {
    struct Case {
        const char* name;
        std::string text;
        bool accepted;
    };
    const int limit = json_text::kMaxDepth;
    const Case cases[] = {
        {"arrays at the limit", nested(limit), true},
        {"objects at the limit", nested(limit, true), true},
        {"arrays one past", nested(limit + 1), false},
        {"objects one past", nested(limit + 1, true), false},
        {"deep inside a member", R"({"a":1,"b":)" + nested(limit) + "}", false},
        {"far past, 200 KB", nested(100'000), false},
        {"far past and cut short", std::string(100'000, '['), false},
    };
    for (const Case& c : cases) {
        auto value = json_text::read(c.text);
        EXPECT_EQ(value.has_value(), c.accepted) << c.name;
        if (c.accepted) {
            EXPECT_EQ(value->dump(), c.text) << c.name;
        } else {
            EXPECT_EQ(value.error(), kTooDeep) << c.name;
        }
    }
    EXPECT_NE(json_text::read("[1,").error(), kTooDeep);
}

TEST(JsonText, ServiceAnswersPastTheLimitAreRefusedInTheirUsualForm) {
    const std::string deep = nested(json_text::kMaxDepth + 1);
    const std::string at_limit = nested(json_text::kMaxDepth - 1);

    // A failed answer's "detail" is shown as written; past the limit it is not read at all.
    auto shown = [](const client::ApiError& error) { return client::display(error); };
    EXPECT_EQ(shown(client::http_error(400, R"({"detail":)" + at_limit + "}")), at_limit);
    EXPECT_EQ(shown(client::http_error(400, R"({"detail":)" + deep + "}")), "请求失败（HTTP 400）");
    EXPECT_EQ(shown(client::http_error(400, R"({"detail":)" + nested(100'000) + "}")), "请求失败（HTTP 400）");

    auto login = client::read_login_response(R"({"access_token":"t","user":)" + at_limit + "}");
    ASSERT_TRUE(login.has_value());
    EXPECT_EQ(login->user.dump(), at_limit);
    auto refused = client::read_login_response(R"({"access_token":"t","user":)" + nested(100'000) + "}");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), kTooDeep);
}

}  // namespace
}  // namespace vantrel
