// login, session, list_conversations and get_conversation against the loopback test service,
// with the real keychain: what each answers and what it leaves in the keychain.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vantrel/desktop/commands/account.hpp"
#include "vantrel/desktop/commands/chat.hpp"
#include "vantrel/core/config.hpp"
#include "vantrel/desktop/session.hpp"
#include "session_fixture.hpp"

namespace vantrel::desktop {
namespace {

using nlohmann::json;
using test_service::Reply;
using testing::CommandTest;
using testing::shown;
using testing::login;
using testing::session;
using testing::list_conversations;
using testing::get_conversation;
using testing::chat_send;

class AccountCommands : public CommandTest {};

// The name loses white space at both ends, the ideographic space U+3000 included, while the
// password goes out unchanged, spaces and all; the body's keys come out sorted.
TEST_F(AccountCommands, LoginTrimsTheNameStoresTheTokenAndAnswersTheUser) {
    service.add_user({"bob", " pw ", "token-bob", {{"name", "Bob"}, {"id", 2}}});
    EXPECT_EQ(shown(login(state, "\u3000 bob\t\n", " pw ")), R"({"id":2,"name":"Bob"})");
    EXPECT_EQ(service.requests().at(0).body, R"({"password":" pw ","username":"bob"})");
    EXPECT_EQ(load_token(account), "token-bob");
}

// An empty token is stored as given, and a null user answers null.
TEST_F(AccountCommands, LoginStoresTheTokenAsReceivedWhateverTheUser) {
    service.set_reply("POST", "/api/v1/auth/login", Reply::json({{"access_token", ""}, {"user", nullptr}}));
    EXPECT_EQ(shown(login(state, "alice", "secret")), "null");
    EXPECT_EQ(load_token(account), "");
}

// A failed login answers the server's own words and leaves an earlier token in place.
TEST_F(AccountCommands, FailedLoginKeepsTheEarlierToken) {
    struct Case {
        // Also a case with no reply set, so the service's default login refusal is exercised.
        std::optional<Reply> reply;  // the service's own answer when absent
        std::string answer;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "error: 用户名或密码错误"},  // its 401 with a "detail"
        {Reply::raw(401, "Unauthorized"), "error: 请求失败（HTTP 401）"},
        {Reply::detail(503, "维护中"), "error: 维护中"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        // Each case starts with a fresh service and stores the earlier token again before logging
        // in.
        service.reset();
        if (c.reply) service.set_reply("POST", "/api/v1/auth/login", *c.reply);
        ASSERT_TRUE(store_token(account, "earlier").has_value());
        EXPECT_EQ(shown(login(state, "alice", "wrong")), c.answer);
        EXPECT_EQ(load_token(account), "earlier");
    }
}

// A reply without access_token counts as a connection failure, and the keychain gets no entry at
// all.
TEST_F(AccountCommands, LoginReplyWithoutTokenStoresNothing) {
    service.set_reply("POST", "/api/v1/auth/login", Reply::json({{"user", {{"id", 1}}}}));
    EXPECT_TRUE(shown(login(state, "alice", "secret")).starts_with("error: 无法连接服务器："));
    EXPECT_EQ(load_token(account), std::nullopt);
}

// No stored token means no request is made.
TEST_F(AccountCommands, SessionWithoutTokenAnswersNullWithoutRequest) {
    EXPECT_EQ(shown(session(state)), "null");
    EXPECT_TRUE(service.requests().empty());
}

// A null user and a 500 both keep the token; only the 401 forgets it, after which session makes no
// further request.
TEST_F(AccountCommands, SessionAnswersTheUserAndKeepsTheTokenUnlessRejected) {
    store_alice_token();
    EXPECT_EQ(shown(session(state)), R"({"display_name":"Alice","id":1,"username":"alice"})");

    service.set_reply("GET", "/api/v1/auth/me", Reply::json(nullptr));
    EXPECT_EQ(shown(session(state)), "null");
    EXPECT_EQ(load_token(account), "token-alice");

    service.set_reply("GET", "/api/v1/auth/me", Reply::detail(500, "服务器内部错误"));
    EXPECT_EQ(shown(session(state)), "error: 服务器内部错误");
    EXPECT_EQ(load_token(account), "token-alice");

    service.set_reply("GET", "/api/v1/auth/me", Reply::detail(401, "Not authenticated"));
    EXPECT_EQ(shown(session(state)), "null");
    EXPECT_EQ(load_token(account), std::nullopt);
    service.reset();
    EXPECT_EQ(shown(session(state)), "null");
    EXPECT_TRUE(service.requests().empty());
}

// Both commands refuse before any request is sent.
TEST_F(AccountCommands, ConversationsNeedAStoredToken) {
    EXPECT_EQ(shown(list_conversations(state)), "error: UNAUTHORIZED");
    EXPECT_EQ(shown(get_conversation(state, 1)), "error: UNAUTHORIZED");
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(AccountCommands, ConversationsAnswerTheServiceValue) {
    store_alice_token();
    EXPECT_EQ(shown(list_conversations(state)), R"([{"id":1,"title":"第一次对话"}])");
    auto conversation = get_conversation(state, 1);
    ASSERT_TRUE(conversation.has_value()) << conversation.error();
    EXPECT_EQ((*conversation)["title"], "第一次对话");

    // The negative id goes into the path unchanged, and a not-found reply leaves the token in
    // place.
    EXPECT_EQ(shown(get_conversation(state, -7)), "error: Conversation not found");
    EXPECT_EQ(service.requests().back().path, "/api/v1/conversations/-7");
    EXPECT_EQ(load_token(account), "token-alice");
}

// For each endpoint a 401 deletes the token, and the next list call answers UNAUTHORIZED without
// sending, so the log holds exactly one request.
TEST_F(AccountCommands, RejectedTokenIsForgottenAndNotSentAgain) {
    for (std::string path : {"/api/v1/conversations", "/api/v1/conversations/1"}) {
        SCOPED_TRACE(path);
        service.reset();
        store_alice_token();
        service.set_reply("GET", path, Reply::detail(401, "Not authenticated"));
        auto answer = path.ends_with("/1") ? get_conversation(state, 1) : list_conversations(state);
        EXPECT_EQ(shown(answer), "error: UNAUTHORIZED");
        EXPECT_EQ(load_token(account), std::nullopt);
        EXPECT_EQ(shown(list_conversations(state)), "error: UNAUTHORIZED");
        EXPECT_EQ(service.requests().size(), 1u);
    }
}

// An unsupported scheme fails normalization, and every command, chat included, answers that error
// without touching the token stored for the address, which is deleted at the end.
TEST_F(AccountCommands, UnusableAddressAnswersItsTextBeforeAnythingElse) {
    const std::string address = "ftp://127.0.0.1";
    state.server_url.store(address);
    ASSERT_TRUE(store_token(address, "token-alice").has_value());
    // The expected text comes from the same normalization error that the commands meet.
    const std::string text = "error: " + config::display(config::normalize_server_url(address).error());
    EXPECT_EQ(shown(login(state, "alice", "secret")), text);
    EXPECT_EQ(shown(session(state)), text);
    EXPECT_EQ(shown(list_conversations(state)), text);
    EXPECT_EQ(shown(get_conversation(state, 1)), text);
    EXPECT_EQ(shown(chat_send(state, testing::chat_message("hi"), [](std::string) { return true; })), text);
    EXPECT_EQ(load_token(address), "token-alice");
    delete_token(address);
}

}  // namespace
}  // namespace vantrel::desktop
