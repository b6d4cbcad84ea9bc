// chat_send and chat_cancel against the loopback test service, with the real keychain: the
// messages the page receives, the answers, and the race between a reply and its cancel.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "vantrel/desktop/commands/chat.hpp"
#include "vantrel/desktop/commands/settings.hpp"
#include "vantrel/fw/runtime.hpp"
#include "vantrel/desktop/session.hpp"
#include "session_fixture.hpp"

namespace vantrel::desktop {
namespace {

using nlohmann::json;
using test_service::hold;
using test_service::Reply;
using test_service::write;
using testing::kAborted;
using testing::Messages;
using testing::shown;
using testing::chat_send;
using Texts = std::vector<std::string>;

const std::string kMetaBlock = "event: meta\ndata: {\"conversation_id\": 7}\n\n";
const std::string kMeta = R"({"event":"meta","data":{"conversation_id":7}})";
const std::string kDeltaBlock = "event: delta\ndata: {\"text\":\"x\"}\n\n";
const std::string kDelta = R"({"event":"delta","data":{"text":"x"}})";

class ChatCommands : public testing::CommandTest {
protected:
    CommandResult send(Messages& messages) {
        return chat_send(state, testing::chat_message("hi"), messages.sink());
    }
    std::future<CommandResult> send_async(Messages& messages) {
        return std::async(std::launch::async, [this, &messages] { return send(messages); });
    }
    void reply_with(std::vector<test_service::Step> steps) {
        service.set_reply("POST", "/api/v1/chat", Reply::stream(std::move(steps)));
    }
};

TEST_F(ChatCommands, EventsWithJsonDataReachThePageInOrder) {
    store_alice_token();
    reply_with({write(kMetaBlock), write("event: delta\ndata:  {\"b\":1,\ndata: \"a\":2}  \n\n"),
                write("data: [DONE]\n\n"), write("event: delta\ndata: plain text\n\n"),
                write("data: {\"text\":\"x\"}\n\n")});
    Messages messages;
    EXPECT_EQ(shown(send(messages)), "null");
    EXPECT_EQ(messages.all(), (Texts{kMeta, R"({"event":"delta","data":{"a":2,"b":1}})",
                                     R"({"event":"message","data":{"text":"x"}})"}));
    EXPECT_EQ(service.requests().at(0).header("Authorization"), "Bearer token-alice");
    EXPECT_EQ(state.active_chat.read(), nullptr);
}

TEST_F(ChatCommands, EventDataNestedPastTheReadersLimitIsDropped) {
    auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    store_alice_token();
    reply_with({write("data: " + nested(512) + "\n\n"), write("data: " + nested(513) + "\n\n"),
                write("data: " + nested(100'000) + "\n\n"), write(kDeltaBlock)});
    Messages messages;
    EXPECT_EQ(shown(send(messages)), "null");
    EXPECT_EQ(messages.all(), (Texts{R"({"event":"message","data":)" + nested(512) + "}", kDelta}));
}

TEST_F(ChatCommands, ReplyWithoutEventsAnswersNullAndSendsNothing) {
    store_alice_token();
    reply_with({});
    Messages messages;
    EXPECT_EQ(shown(send(messages)), "null");
    EXPECT_TRUE(messages.all().empty());
}

TEST_F(ChatCommands, FailuresAnswerTheirText) {
    struct Case {
        std::string name;
        bool token_stored;
        std::optional<Reply> reply;
        std::string answer;
        Texts messages;
        bool token_kept;
    };
    const std::vector<Case> cases = {
        {"no token", false, std::nullopt, "error: UNAUTHORIZED", {}, false},
        {"rejected token", true, Reply::detail(401, "Not authenticated"), "error: UNAUTHORIZED", {}, false},
        {"failed status", true, Reply::detail(503, "模型不可用"), "error: 模型不可用", {}, true},
        {"error page", true, Reply::raw(502, "<html>Bad Gateway</html>"), "error: 请求失败（HTTP 502）", {}, true},
        {"broken stream", true,
         Reply::stream({write(kMetaBlock), write(kDeltaBlock), write("data: {\"partial"), test_service::cut()}),
         "error: 无法连接服务器：对话流中断", {kMeta, kDelta}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.reset();
        forget_session_token(state, account);
        if (c.token_stored) store_alice_token();
        if (c.reply) service.set_reply("POST", "/api/v1/chat", *c.reply);
        // A chat that never starts leaves the running one's signal alone.
        auto older = std::make_shared<fw::CancelSignal>();
        state.active_chat.store(older);

        Messages messages;
        EXPECT_EQ(shown(send(messages)), c.answer);
        EXPECT_EQ(messages.all(), c.messages);
        EXPECT_EQ(service.requests().size(), c.token_stored ? 1u : 0u);
        EXPECT_EQ(load_token(account), c.token_kept ? std::optional<std::string>("token-alice") : std::nullopt);
        EXPECT_EQ(state.active_chat.read(), c.token_stored ? nullptr : older);
        EXPECT_FALSE(older->fired());
    }
}

TEST_F(ChatCommands, CancelDuringAStallAbortsOnce) {
    store_alice_token();
    reply_with({write(kMetaBlock), hold(), write(kDeltaBlock)});
    Messages messages;
    auto answer = send_async(messages);
    ASSERT_TRUE(messages.wait_for(1));

    EXPECT_EQ(chat_cancel(state), json(nullptr));
    EXPECT_EQ(shown(answer.get()), "null");
    EXPECT_EQ(messages.all(), (Texts{kMeta, kAborted}));
    EXPECT_EQ(state.active_chat.read(), nullptr);
    // Nothing runs: a second cancel changes nothing.
    EXPECT_EQ(chat_cancel(state), json(nullptr));
    EXPECT_EQ(messages.all().size(), 2u);
}

// A page that has fallen behind holds the reply's transfer (the server waits on its socket);
// "停止" must still end the chat at once, not when the page catches up or the server gives up.
TEST_F(ChatCommands, CancelEndsAHeldChatAtOnce) {
    store_alice_token();
    reply_with({write(kMetaBlock), test_service::deltas(200'000, 200)});
    auto gate = std::make_shared<http::FlowGate>();
    Messages messages;
    ChatSink sink = messages.sink();
    std::promise<CommandResult> answered;
    // The page falls behind at its first message: nothing more is read until the gate opens.
    desktop::chat_send(state, testing::chat_message("hi"),
                       [sink, gate](std::string text) {
                           gate->close();
                           return sink(std::move(text));
                       },
                       [&answered](CommandResult result) { answered.set_value(std::move(result)); }, gate);
    ASSERT_TRUE(messages.wait_for(1));
    auto answer = answered.get_future();

    EXPECT_EQ(chat_cancel(state), json(nullptr));
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the held chat waited for something else than its cancel";
    EXPECT_EQ(shown(answer.get()), "null");
    // The events of the piece that closed the gate (a few dozen), then the cancel's.
    auto all = messages.all();
    EXPECT_LT(all.size(), 100u);
    EXPECT_EQ(all.back(), kAborted);
    EXPECT_LT(service.writes(), 100'000u) << "the server was never held";
    EXPECT_EQ(state.active_chat.read(), nullptr);
}

// A loopback port whose accept queue is full: a connection to it stays in SYN retries, so no
// request to it can go out. (The kernel drops a SYN while the queue is full; with a backlog of
// 0 one connection, the filler, fills it.)
class FullListener {
public:
    FullListener() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length);
        ::listen(listener_, 0);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
        ::connect(filler_, reinterpret_cast<sockaddr*>(&address), length);
    }
    ~FullListener() {
        ::close(filler_);
        ::close(listener_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // The connections that got through, the filler included.
    int accepted() {
        ::fcntl(listener_, F_SETFL, O_NONBLOCK);
        int count = 0;
        for (int connection; (connection = ::accept(listener_, nullptr, nullptr)) >= 0; ++count) ::close(connection);
        return count;
    }

private:
    int listener_ = -1;
    int filler_ = -1;
    int port_ = 0;
};

// The cancel comes after the signal is installed and before the request has gone out: the chat
// is aborted and nothing reaches the server.
TEST_F(ChatCommands, CancelBeforeTheRequestSendsNothing) {
    FullListener server;
    state.server_url.store(server.url());
    ASSERT_TRUE(store_token(server.url(), "token-alice").has_value());
    std::jthread canceller([this](std::stop_token stop) {
        while (!stop.stop_requested()) {
            if (state.active_chat.read()) {
                chat_cancel(state);
                return;
            }
        }
    });
    Messages messages;
    EXPECT_EQ(shown(send(messages)), "null");
    EXPECT_EQ(messages.all(), Texts{kAborted});
    EXPECT_EQ(server.accepted(), 1);
    delete_token(server.url());
}

TEST_F(ChatCommands, CancelStopsOnlyTheChatThatStartedLast) {
    store_alice_token();
    reply_with({write(kMetaBlock), hold(), write(kDeltaBlock)});
    Messages first, second;
    auto first_answer = send_async(first);
    ASSERT_TRUE(first.wait_for(1));
    auto first_signal = state.active_chat.read();
    auto second_answer = send_async(second);
    ASSERT_TRUE(second.wait_for(1));

    chat_cancel(state);
    EXPECT_EQ(shown(second_answer.get()), "null");
    EXPECT_EQ(second.all(), (Texts{kMeta, kAborted}));
    EXPECT_FALSE(first_signal->fired());

    // Both held replies go on; only the first chat still reads its own.
    service.release();
    service.release();
    EXPECT_EQ(shown(first_answer.get()), "null");
    EXPECT_EQ(first.all(), (Texts{kMeta, kDelta}));
    EXPECT_EQ(state.active_chat.read(), nullptr);
}

// The ways the signed-in user's session ends; each is given the test service's port.
struct SessionEnd {
    std::string name;
    std::function<void(AppState&, const std::string& port)> end;
};
const std::vector<SessionEnd> kSessionEnds = {
    {"logout", [](AppState& state, const std::string&) { logout(state); }},
    {"desktop_clear_session", [](AppState& state, const std::string&) { desktop_clear_session(state); }},
    {"another server address",
     [](AppState& state, const std::string& port) {
         ASSERT_TRUE(set_server_url(state, "http://localhost:" + port).has_value());
     }},
};

// Every chat of the user ends with the session, the one that started last and an older one
// alike: cancelled without "aborted", answered null, the keychain left as the ending left it.
// A chat started afterwards runs as usual.
TEST_F(ChatCommands, TheSessionsEndEndsEveryRunningChat) {
    const std::string port = std::to_string(service.port());
    state.settings_path = std::filesystem::temp_directory_path() / ("vantrel-chat-session-" + port) / "settings.json";
    for (const auto& c : kSessionEnds) {
        SCOPED_TRACE(c.name);
        service.reset();
        state.server_url.store(account);
        store_alice_token();
        reply_with({write(kMetaBlock), hold(), write(kDeltaBlock)});
        Messages older, newer;
        auto older_answer = send_async(older);
        ASSERT_TRUE(older.wait_for(1));
        auto newer_answer = send_async(newer);
        ASSERT_TRUE(newer.wait_for(1));

        c.end(state, port);
        // A guard against a chat that runs on: the answers come within milliseconds. Such a
        // chat is let go, so that it ends before the test does.
        const bool ended = older_answer.wait_for(std::chrono::seconds(30)) == std::future_status::ready &&
                           newer_answer.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        service.release();
        service.release();
        EXPECT_TRUE(ended) << "a chat ran on after the session ended";
        EXPECT_EQ(shown(older_answer.get()), "null");
        EXPECT_EQ(shown(newer_answer.get()), "null");
        EXPECT_EQ(older.all(), Texts{kMeta});
        EXPECT_EQ(newer.all(), Texts{kMeta});
        EXPECT_EQ(state.active_chat.read(), nullptr);

        state.server_url.store(account);
        store_alice_token();
        reply_with({write(kMetaBlock), write(kDeltaBlock)});
        Messages next;
        EXPECT_EQ(shown(send(next)), "null");
        EXPECT_EQ(next.all(), (Texts{kMeta, kDelta}));
    }
    std::filesystem::remove_all(state.settings_path.parent_path());
}

// The same address written another way is no other server: the chat goes on.
TEST_F(ChatCommands, TheSameServerAddressKeepsTheChat) {
    state.settings_path = std::filesystem::temp_directory_path() /
                          ("vantrel-chat-session-" + std::to_string(service.port())) / "settings.json";
    store_alice_token();
    reply_with({write(kMetaBlock), hold(), write(kDeltaBlock)});
    Messages messages;
    auto answer = send_async(messages);
    ASSERT_TRUE(messages.wait_for(1));

    std::string written = account;
    written.replace(0, 4, "HTTP");
    ASSERT_TRUE(set_server_url(state, "  " + written + "/  ").has_value());
    EXPECT_EQ(state.server_url.read(), account);
    service.release();
    EXPECT_EQ(shown(answer.get()), "null");
    EXPECT_EQ(messages.all(), (Texts{kMeta, kDelta}));
    std::filesystem::remove_all(state.settings_path.parent_path());
}

// Starts a command on the worker pool, as the dispatcher does; the future holds its answer.
template <class Start>
std::future<CommandResult> start_on_worker(Start start) {
    auto answered = std::make_shared<std::promise<CommandResult>>();
    auto answer = answered->get_future();
    fw::spawn([start = std::move(start), answered]() mutable {
        start([answered](CommandResult result) { answered->set_value(std::move(result)); });
    });
    return answer;
}

// More chats held open by the server than the worker pool has threads: another command still
// answers at once, and each chat ends when its reply goes on.
TEST_F(ChatCommands, HeldChatsLeaveTheWorkersFree) {
    store_alice_token();
    reply_with({write(kMetaBlock), hold(), write(kDeltaBlock)});
    const unsigned held = std::max(2u, std::thread::hardware_concurrency()) + 4;
    std::vector<Messages> messages(held);
    std::vector<std::future<CommandResult>> chats;
    for (auto& chat_messages : messages) {
        chats.push_back(start_on_worker([this, &chat_messages](Answer answer) {
            desktop::chat_send(state, testing::chat_message("hi"), chat_messages.sink(), std::move(answer));
        }));
    }
    for (auto& chat_messages : messages) ASSERT_TRUE(chat_messages.wait_for(1));

    auto user = start_on_worker([this](Answer answer) { desktop::session(state, std::move(answer)); });
    // A guard against a hang: the answer comes within milliseconds.
    ASSERT_EQ(user.wait_for(testing::kHangLimit), std::future_status::ready);
    EXPECT_EQ(shown(user.get()), R"({"display_name":"Alice","id":1,"username":"alice"})");

    for (unsigned i = 0; i < held; ++i) service.release();
    for (std::size_t i = 0; i < held; ++i) {
        EXPECT_EQ(shown(chats[i].get()), "null");
        EXPECT_EQ(messages[i].all(), (Texts{kMeta, kDelta}));
    }
}

// A chat that read the session before it ended, and joins only afterwards, is refused: it is
// the chat that was reading its token while the user signed out.
TEST(ChatSession, AChatStartedBeforeTheEndCannotJoinAfterIt) {
    ChatSession session;
    const auto before = session.current();
    auto running = session.join(before, std::make_shared<fw::CancelSignal>());
    ASSERT_NE(running, nullptr);
    Texts sent;
    auto sink = [&sent](std::string text) {
        sent.push_back(std::move(text));
        return true;
    };
    EXPECT_TRUE(running->send(sink, "before"));

    session.end();
    EXPECT_TRUE(running->ended());
    EXPECT_TRUE(running->cancel()->fired());
    EXPECT_FALSE(running->send(sink, "after"));
    EXPECT_EQ(sent, Texts{"before"});
    EXPECT_EQ(session.join(before, std::make_shared<fw::CancelSignal>()), nullptr);

    // The next session's chats are not touched by the end of the one before.
    auto next = session.join(session.current(), std::make_shared<fw::CancelSignal>());
    ASSERT_NE(next, nullptr);
    EXPECT_FALSE(next->ended());
    EXPECT_FALSE(next->cancel()->fired());
    session.leave(*next);
    session.end();
    EXPECT_FALSE(next->ended());  // it had finished before this end
}

TEST(ChatStreamMessage, IsCompactWithEventBeforeData) {
    EXPECT_EQ(to_json_text({"delta", json::parse(R"({"z":{"b":[1,2],"a":null},"a":"文"})")}),
              R"({"event":"delta","data":{"a":"文","z":{"a":null,"b":[1,2]}}})");
    EXPECT_EQ(to_json_text({"aborted", json::object()}), kAborted);
}

}  // namespace
}  // namespace vantrel::desktop
