// The service API records, the error texts and the message of a failed answer.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "vantrel/core/client.hpp"

namespace vantrel::client {
namespace {

using nlohmann::json;

// One row of the ChatRequest table: a JSON text and either the record it must yield or nothing,
// which means the reader must refuse it.
struct ChatCase {
    const char* input;
    std::optional<ChatRequest> expected;  // nothing: refused
    // Matched as a substring of the refusal, so a case pins the field named without fixing the
    // whole wording.
    const char* refusal_names = "";        // a text the refusal must contain
};

// Accepted object forms ignore unknown keys and key order, and treat a null conversation_id or
// model as absent. Missing flags default to false, and conversation_id covers the full int64
// range. The array form is positional with regenerate fourth and agent_mode fifth, and both flags
// are optional, so 3 to 5 elements pass even though the refusal text says 5. Refusals include null
// flags, quoted booleans or numbers, integer-valued floats such as 1.0 or 1e2, and
// 9223372036854775808, which is one past INT64_MAX.
TEST(ChatRequestTest, ReadsObjectAndArrayForms) {
    const ChatRequest hi{"hi", std::nullopt, std::nullopt, false, false};
    const std::vector<ChatCase> cases = {
        {R"({"message":"hi"})", hi},
        {R"({"message":"hi","conversation_id":null,"model":null,"extra":1})", hi},
        {R"({"agent_mode":true,"message":"hi","regenerate":true,"model":"m1","conversation_id":-5})",
         ChatRequest{"hi", -5, "m1", true, true}},
        {R"({"message":"hi","conversation_id":9223372036854775807})",
         ChatRequest{"hi", INT64_MAX, std::nullopt, false, false}},
        {R"({"message":"hi","conversation_id":-9223372036854775808})",
         ChatRequest{"hi", INT64_MIN, std::nullopt, false, false}},
        {R"(["hi",12,"m1"])", ChatRequest{"hi", 12, "m1", false, false}},
        {R"(["hi",null,null])", hi},
        {R"(["hi",null,null,true])", ChatRequest{"hi", std::nullopt, std::nullopt, true, false}},
        {R"(["hi",null,null,false,true])", ChatRequest{"hi", std::nullopt, std::nullopt, false, true}},

        {R"({"message":"hi","regenerate":null})", std::nullopt, "\"regenerate\""},
        {R"({"message":"hi","agent_mode":"true"})", std::nullopt, "\"agent_mode\""},
        {R"({"message":"hi","conversation_id":1.0})", std::nullopt, "\"conversation_id\""},
        {R"({"message":"hi","conversation_id":1e2})", std::nullopt, "\"conversation_id\""},
        {R"({"message":"hi","conversation_id":9223372036854775808})", std::nullopt, "\"conversation_id\""},
        {R"({"message":"hi","conversation_id":"12"})", std::nullopt, "\"conversation_id\""},
        {R"({"message":"hi","model":5})", std::nullopt, "\"model\""},
        {R"({"message":null})", std::nullopt, "\"message\""},
        {R"({"conversation_id":1})", std::nullopt, "missing field \"message\""},
        {R"(["hi",12])", std::nullopt, "ChatRequest: expected an array of 5 elements"},
        {R"(["hi",null,null,false,false,1])", std::nullopt, "ChatRequest: expected an array of 5 elements"},
        {R"([1,null,null])", std::nullopt, "\"message\""},
        {R"(["hi",null,null,null])", std::nullopt, "\"regenerate\""},
        {R"("hi")", std::nullopt, "ChatRequest"},
        {R"(null)", std::nullopt, "ChatRequest"},
    };
    for (const auto& c : cases) {
        // Tags each failure with its input, since all cases share one test.
        SCOPED_TRACE(c.input);
        auto read = read_chat_request(json::parse(c.input));
        if (c.expected) {
            // ASSERT stops the case before the result is dereferenced, and prints the refusal that
            // was not expected.
            ASSERT_TRUE(read.has_value()) << read.error();
            EXPECT_EQ(*read, *c.expected);
        } else {
            ASSERT_FALSE(read.has_value());
            EXPECT_NE(read.error().find(c.refusal_names), std::string::npos) << read.error();
        }
    }
}

// The writer emits compact JSON in declaration order, not sorted. It leaves out an absent
// conversation_id or model instead of writing null, but always writes both flags.
TEST(ChatRequestTest, WritesCompactJsonInFieldOrder) {
    EXPECT_EQ(write_chat_request({"hi", std::nullopt, std::nullopt, false, false}),
              R"({"message":"hi","regenerate":false,"agent_mode":false})");
    // Non-ASCII text is written unescaped, and only the embedded quotes are escaped.
    EXPECT_EQ(write_chat_request({"说 \"hi\"", -5, "m1", true, false}),
              R"({"message":"说 \"hi\"","conversation_id":-5,"model":"m1","regenerate":true,"agent_mode":false})");
    // A message that is not UTF-8 cannot make the writer fail.
    EXPECT_EQ(write_chat_request({"a\xFF", std::nullopt, std::nullopt, false, false}),
              "{\"message\":\"a\xEF\xBF\xBD\",\"regenerate\":false,\"agent_mode\":false}");
}

// One row of the login-body table, checked against the raw response text rather than parsed JSON.
struct LoginCase {
    std::string body;
    bool accepted;
    const char* detail = "";  // accepted: the user as JSON; refused: a text the refusal contains
};

TEST(LoginResponseTest, ReadsBodyBytes) {
    // Whitespace around the JSON is allowed, but a form feed, a byte order mark, trailing text, an
    // empty body or HTML is refused. At top level any repeated key is refused, even an unknown
    // one. Inside user, duplicates are kept as free-form JSON with the last value winning. The
    // user field may be any JSON value, but access_token must be a string.
    const std::vector<LoginCase> cases = {
        {R"({"access_token":"t","user":{"id":1}})", true, R"({"id":1})"},
        {R"({"user":null,"access_token":"","extra":[1]})", true, "null"},
        {" \t\r\n" R"(["t",{"id":1}])" "\n ", true, R"({"id":1})"},
        {R"({"access_token":"t","user":{"a":1,"a":2}})", true, R"({"a":2})"},  // inside user: free-form

        {R"({"access_token":"t"})", false, "missing field \"user\""},
        {R"({"user":1})", false, "missing field \"access_token\""},
        {R"({"access_token":"t","user":1,"access_token":"u"})", false, "duplicate field \"access_token\""},
        {R"({"access_token":"t","user":1,"x":1,"x":2})", false, "duplicate field \"x\""},
        {R"({"access_token":5,"user":1})", false, "\"access_token\""},
        {R"(["t"])", false, "LoginResponse: expected an array of 2 elements"},
        {R"(["t",1,2])", false, "LoginResponse: expected an array of 2 elements"},
        {R"("t")", false, "LoginResponse"},
        {R"({"access_token":"t","user":1} x)", false, "parse error"},
        {"\xEF\xBB\xBF" R"({"access_token":"t","user":1})", false, "byte order mark"},
        {"\f" R"({"access_token":"t","user":1})", false, "parse error"},
        {"", false, "parse error"},
        {"<html>bad gateway</html>", false, "parse error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto read = read_login_response(c.body);
        // Prints the user or the refusal, so a mismatch shows what the reader actually returned.
        ASSERT_EQ(read.has_value(), c.accepted) << (read ? read->user.dump() : read.error());
        if (c.accepted) {
            // Compared as parsed JSON, so spacing and key order in the expected text do not
            // matter.
            EXPECT_EQ(read->user, json::parse(c.detail));
        } else {
            EXPECT_NE(read.error().find(c.detail), std::string::npos) << read.error();
        }
    }
    // An empty token is accepted; the reader places no length rule on access_token.
    EXPECT_EQ(read_login_response(R"({"access_token":"","user":null})")->access_token, "");
    EXPECT_EQ(read_login_response(R"(["tok",null])")->access_token, "tok");
}

// InvalidServerUrl defers to the config module's own text, and Unauthorized has a fixed text. Http
// shows its message unchanged, while Network puts a fixed prefix before its detail.
TEST(ApiErrorTest, DisplayTexts) {
    EXPECT_EQ(display({ApiError::InvalidServerUrl{{config::ServerUrlError::Kind::Empty, ""}}}),
              config::display(config::ServerUrlError{config::ServerUrlError::Kind::Empty, ""}));
    EXPECT_EQ(display({ApiError::Unauthorized{}}), "登录已过期，请重新登录");
    EXPECT_EQ(display({ApiError::Http{404, "没有这个对话"}}), "没有这个对话");
    EXPECT_EQ(display({ApiError::Network{"对话流中断"}}), "无法连接服务器：对话流中断");
}

TEST(ApiErrorTest, MessageOfFailedAnswer) {
    struct Case {
        std::uint16_t status;
        std::string body;
        std::string message;
    };
    // The detail is used only when the whole body is a JSON object carrying a "detail" key. A
    // string detail is used as the message, with invalid UTF-8 replaced; any other value is dumped
    // compactly with keys sorted, so {"b":1,"a":2} becomes {"a":2,"b":1}. Every other body falls
    // back to a fixed text containing the status, as for 502 or an empty body.
    const std::vector<Case> cases = {
        {401, R"({"detail":"用户名或密码错误"})", "用户名或密码错误"},
        {422, R"({"detail":[{"type":"missing","msg":"Field required","loc":["body","x"]}]})",
         R"([{"loc":["body","x"],"msg":"Field required","type":"missing"}])"},
        {400, R"({"detail":{"b":1,"a":2}})", R"({"a":2,"b":1})"},
        {400, R"({"detail":null})", "null"},
        {400, " {\"detail\":\"bad \xFF byte\"} ", "bad \xEF\xBF\xBD byte"},
        {502, "<html><body>Bad Gateway</body></html>", "请求失败（HTTP 502）"},
        {500, "", "请求失败（HTTP 500）"},
        {400, R"({"error":"x"})", "请求失败（HTTP 400）"},
        {400, R"(["detail"])", "请求失败（HTTP 400）"},
        {400, R"({"detail":"x"} trailing)", "请求失败（HTTP 400）"},
        {300, "", "请求失败（HTTP 300）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto error = http_error(c.status, c.body);
        // Every status, even 300, must come back as the Http kind; get_if gives null otherwise,
        // and the ASSERT catches that before the dereference.
        auto* http = std::get_if<ApiError::Http>(&error.kind);
        ASSERT_NE(http, nullptr);
        EXPECT_EQ(http->status, c.status);
        EXPECT_EQ(http->message, c.message);
    }
}

// Random bytes and mutated JSON must never crash the readers; a ChatRequest they accept must
// survive being written and read again.
TEST(ReaderFuzzTest, RandomAndMutatedInputs) {
    // Seeds cover every reader in both object and array form, so mutations stay close to valid
    // input.
    const std::vector<std::string> seeds = {
        R"({"message":"hi","conversation_id":12,"model":"m1","regenerate":true,"agent_mode":false})",
        R"(["hi",-9223372036854775808,null,false,true])",
        R"({"access_token":"t","user":{"id":1,"names":["a","b"]}})",
        R"(["t",null])",
        R"({"detail":[{"loc":["body"],"msg":"说明"}]})",
    };
    // JSON punctuation, digits, literal letters, an escape, a newline, a valid three-byte UTF-8
    // sequence and a lone invalid byte, so edits reach both structure and UTF-8 handling.
    const std::string alphabet = "{}[]\",:0123456789.eE+-tfnul \\\n\xEF\xBF\xBD\xFF";
    // A fixed seed makes every run identical, so a failing input can be reproduced.
    std::mt19937 random(20240601);
    // Uniform in 0..n-1; n must be nonzero or n - 1 wraps around.
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };

    for (int round = 0; round < 20000; ++round) {
        std::string input;
        // One round in four uses random bytes of length 0 to 39. The rest apply 1 to 4 edits to a
        // seed.
        if (round % 4 == 0) {
            input.resize(pick(40));
            for (auto& byte : input) byte = static_cast<char>(pick(256));
        } else {
            input = seeds[pick(seeds.size())];
            // Stops early once erases have emptied the string, because pick(0) would wrap.
            for (std::size_t edits = 1 + pick(4); edits > 0 && !input.empty(); --edits) {
                std::size_t at = pick(input.size());
                // Picks one of three edits: replace a byte, insert a byte or erase a byte.
                switch (pick(3)) {
                case 0: input[at] = alphabet[pick(alphabet.size())]; break;
                case 1: input.insert(at, 1, alphabet[pick(alphabet.size())]); break;
                default: input.erase(at, 1); break;
                }
            }
        }
        (void)read_login_response(input);
        (void)http_error(400, input);
        // Parsing without exceptions gives a discarded value for invalid JSON, which is skipped
        // because read_chat_request takes an already-parsed value.
        auto value = json::parse(input, nullptr, false);
        if (value.is_discarded()) continue;
        auto request = read_chat_request(value);
        if (!request) continue;
        // Round trip: the writer's output must parse and read back to an equal record, as with the
        // INT64_MIN seed.
        auto again = read_chat_request(json::parse(write_chat_request(*request)));
        ASSERT_TRUE(again.has_value()) << input;
        EXPECT_EQ(*again, *request) << input;
    }
}

}  // namespace
}  // namespace vantrel::client
