// ApiClient against the test service on loopback: URLs, headers, answers, failures, the chat
// event stream and its cancellation.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <iostream>
#include <thread>

#include "vantrel/core/client.hpp"
#include "test_service.hpp"

namespace vantrel::client {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_service::Reply;
using test_service::TestService;
namespace steps = test_service;

// Each test gets its own TestService, started in SetUp; a failed start aborts the test, so no test
// body ever runs against a service that is not listening.
class ApiClientTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(service.start()); }

    // Creates a new ApiClient for the service URL with `suffix` appended, so tests can store
    // different base paths and check how the address is normalised.
    ApiClient client(const std::string& suffix = "") {
        auto created = ApiClient::create(service.url() + suffix);
        EXPECT_TRUE(created.has_value());
        return std::move(*created);
    }

    // Checks that exactly one request was recorded since the last reset. If nothing was recorded,
    // it returns a default RecordedRequest, so the expectations that follow fail instead of
    // reading past the end of an empty vector.
    test_service::RecordedRequest only_request() {
        auto requests = service.requests();
        EXPECT_EQ(requests.size(), 1u);
        return requests.empty() ? test_service::RecordedRequest{} : requests.front();
    }

    TestService service;
};

// Compares errors by the text display() gives them, which is the text a user would see.
std::string error_text(const ApiError& error) { return display(error); }

// Starts a request and waits for its completion, as a caller that parks its work would.
template <class T, class Start>
std::expected<T, ApiError> await(Start start) {
    // Turns the callback API into a blocking call. The promise lives in this frame and the
    // completion lambda holds it by reference, so `future.get()` has to wait here for the
    // completion. The completion must run exactly once, because a second `set_value` throws.
    std::promise<std::expected<T, ApiError>> promise;
    auto future = promise.get_future();
    start([&promise](std::expected<T, ApiError> outcome) { promise.set_value(std::move(outcome)); });
    return future.get();
}

// A default-constructed stop_token can never be stopped, so a call without `stop` always runs to
// its end.
std::expected<json, ApiError> me(const ApiClient& client, std::string_view token, std::stop_token stop = {}) {
    return await<json>([&](auto done) { client.me(token, std::move(done), stop); });
}

std::expected<json, ApiError> list_conversations(const ApiClient& client, std::string_view token) {
    return await<json>([&](auto done) { client.list_conversations(token, std::move(done)); });
}

std::expected<json, ApiError> get_conversation(const ApiClient& client, std::string_view token, std::int64_t id) {
    return await<json>([&](auto done) { client.get_conversation(token, id, std::move(done)); });
}

std::expected<LoginResponse, ApiError> login(const ApiClient& client, std::string_view username,
                                             std::string_view password) {
    return await<LoginResponse>([&](auto done) { client.login(username, password, std::move(done)); });
}

// As the chat test's recorded body shows, the two nullopt fields are left out of the JSON, and the
// two false flags go out as `regenerate` and `agent_mode`.
const ChatRequest kHi{"hi", std::nullopt, std::nullopt, false, false};

// The chat events of one call, and how it ended.
struct ChatRun {
    std::vector<sse::SseEvent> events;
    // Only a placeholder: run_chat always overwrites it with the outcome the completion reports.
    std::expected<StreamEnd, ApiError> end = StreamEnd::Completed;
};

// Events are appended in arrival order by the event callback. `run` is read only after await has
// seen the completion, so every event delivered before the end is in `run.events`.
ChatRun run_chat(const ApiClient& client, std::string_view token, std::stop_token stop = {}) {
    ChatRun run;
    run.end = await<StreamEnd>([&](auto done) {
        client.chat_stream(kHi, token, [&](const sse::SseEvent& event) { run.events.push_back(event); },
                           std::move(done), stop);
    });
    return run;
}

// A loopback port that accepts connections (the kernel completes them) and never answers.
class SilentListener {
public:
    // The zeroed address leaves the port at 0, so bind lets the kernel pick a free loopback port;
    // getsockname then reads that port back. Connections complete in the listen backlog but are
    // never accept()ed, so a client waits for an answer that never comes.
    SilentListener() {
        socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(socket_, reinterpret_cast<sockaddr*>(&address), length);
        ::listen(socket_, 8);
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~SilentListener() { ::close(socket_); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    int socket_ = -1;
    int port_ = 0;
};

// Trailing slashes and a trailing `/api/v1` or `/api` are removed before `/api/v1` is appended.
// For example, "/base/api//" becomes "/base", so `me` requests "/base/api/v1/auth/me".
TEST_F(ApiClientTest, RequestsGoUnderApiV1OfTheNormalisedAddress) {
    struct Case {
        std::string stored_suffix;
        std::string path;
    };
    const std::vector<Case> cases = {
        {"", "/api/v1/auth/me"},
        {"/api/v1/", "/api/v1/auth/me"},
        {"/base", "/base/api/v1/auth/me"},
        {"/base/api//", "/base/api/v1/auth/me"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored_suffix);
        // Clears the recorded requests so that only_request sees just this case's request.
        service.reset();
        (void)me(client(c.stored_suffix), "token-alice");
        EXPECT_EQ(only_request().path, c.path);
    }
    // base_url() reports the normalised base, without the API prefix.
    EXPECT_EQ(client("/base/api/v1/").base_url(), service.url() + "/base");
}

// An empty address and a non-HTTP scheme are both refused when the client is created. The
// ApiError's display text is exactly the config error's own text.
TEST_F(ApiClientTest, RefusedAddressSendsNothing) {
    for (std::string address : {"", "ftp://127.0.0.1/"}) {
        auto created = ApiClient::create(address);
        ASSERT_FALSE(created.has_value());
        auto* refusal = std::get_if<ApiError::InvalidServerUrl>(&created.error().kind);
        ASSERT_NE(refusal, nullptr);
        EXPECT_EQ(error_text(created.error()), config::display(refusal->error));
    }
}

TEST_F(ApiClientTest, JsonRequestsCarryBearerAndUserAgent) {
    auto user = me(client(), "token-alice");
    ASSERT_TRUE(user.has_value()) << error_text(user.error());
    EXPECT_EQ((*user)["username"], "alice");

    auto request = only_request();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.header("Authorization"), "Bearer token-alice");
    EXPECT_EQ(request.header("User-Agent"), "Vantrel-Desktop/0.1.0");
    EXPECT_EQ(request.header("Accept"), "*/*");
    EXPECT_EQ(request.body, "");

    auto list = list_conversations(client(), "token-alice");
    ASSERT_TRUE(list.has_value());
    // These are the conversation and user data the test service answers with by default.
    EXPECT_EQ(*list, json::parse(R"([{"id":1,"title":"第一次对话"}])"));
    auto conversation = get_conversation(client(), "token-alice", 1);
    ASSERT_TRUE(conversation.has_value());
    EXPECT_EQ((*conversation)["messages"].size(), 2u);
}

// Ids go into the path as signed decimal, including negatives and INT64_MAX. The service knows
// none of these ids, so each case ends in its not-found detail.
TEST_F(ApiClientTest, ConversationIdInDecimal) {
    for (auto [id, path] : {std::pair<std::int64_t, const char*>{-7, "/api/v1/conversations/-7"},
                            {0, "/api/v1/conversations/0"},
                            {INT64_MAX, "/api/v1/conversations/9223372036854775807"}}) {
        service.reset();
        auto answer = get_conversation(client(), "token-alice", id);
        EXPECT_EQ(only_request().path, path);
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(error_text(answer.error()), "Conversation not found");
    }
}

// The login body has its keys in sorted order (password before username) and carries no
// Authorization header. An empty password is still sent as an empty string.
TEST_F(ApiClientTest, LoginSendsSortedCredentialsWithoutToken) {
    auto signed_in = login(client(), "alice", "secret");
    ASSERT_TRUE(signed_in.has_value()) << error_text(signed_in.error());
    EXPECT_EQ(signed_in->access_token, "token-alice");
    EXPECT_EQ(signed_in->user["display_name"], "Alice");

    auto request = only_request();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/api/v1/auth/login");
    EXPECT_EQ(request.body, R"({"password":"secret","username":"alice"})");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("Authorization"), std::nullopt);
    EXPECT_EQ(request.header("User-Agent"), "Vantrel-Desktop/0.1.0");

    service.reset();
    (void)login(client(), "a", "");
    EXPECT_EQ(only_request().body, R"({"password":"","username":"a"})");
}

// On login, a 401 is an Http error that carries the server's message, not the Unauthorized kind
// that other calls get.
TEST_F(ApiClientTest, Status401OnLoginCarriesTheServerMessage) {
    auto signed_in = login(client(), "alice", "wrong");
    ASSERT_FALSE(signed_in.has_value());
    auto* http = std::get_if<ApiError::Http>(&signed_in.error().kind);
    ASSERT_NE(http, nullptr);
    EXPECT_EQ(http->status, 401);
    EXPECT_EQ(http->message, "用户名或密码错误");
}

// The hold delays the body by 10 s. An answer in under 5 s proves the client decided on the status
// alone.
TEST_F(ApiClientTest, Status401ElsewhereIsUnauthorizedWithoutReadingTheBody) {
    // A body that does not come for a long time: the answer must not wait for it.
    service.set_reply("GET", "/api/v1/auth/me", Reply{401, "application/json", {}, {}, {steps::hold(10s)}, {}});
    auto started = std::chrono::steady_clock::now();
    auto user = me(client(), "token-alice");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    ASSERT_FALSE(user.has_value());
    EXPECT_TRUE(std::holds_alternative<ApiError::Unauthorized>(user.error().kind));
    EXPECT_EQ(error_text(user.error()), "登录已过期，请重新登录");
}

// Bodies that are not JSON, or JSON without `detail`, give a generic message with the status. A
// string `detail` is used as it is. Any other `detail` is serialised compactly with sorted keys,
// so "loc" comes before "msg". A 300 without Location also stays a failure.
TEST_F(ApiClientTest, FailedStatusesBecomeHttpErrors) {
    struct Case {
        Reply reply;
        std::uint16_t status;
        std::string message;
    };
    const std::vector<Case> cases = {
        {Reply::raw(502, "<html><body>Bad Gateway</body></html>"), 502, "请求失败（HTTP 502）"},
        {Reply::raw(500, ""), 500, "请求失败（HTTP 500）"},
        {Reply::detail(404, "没有这个对话"), 404, "没有这个对话"},
        {Reply::json(json::parse(R"({"detail":[{"msg":"m","loc":["q"]}]})"), 422), 422, R"([{"loc":["q"],"msg":"m"}])"},
        {Reply::json(json::parse(R"({"error":"x"})"), 400), 400, "请求失败（HTTP 400）"},
        {Reply::raw(300, ""), 300, "请求失败（HTTP 300）"},
        // A failed answer whose body breaks off reads as an empty body.
        {Reply{500, "application/json", {}, {}, {steps::write(R"({"detail":"cut sh)"), steps::cut()}, {}},
         500, "请求失败（HTTP 500）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        service.set_reply("GET", "/api/v1/conversations", c.reply);
        auto answer = list_conversations(client(), "token-alice");
        ASSERT_FALSE(answer.has_value());
        auto* http = std::get_if<ApiError::Http>(&answer.error().kind);
        ASSERT_NE(http, nullptr) << error_text(answer.error());
        EXPECT_EQ(http->status, c.status);
        EXPECT_EQ(http->message, c.message);
    }
}

// Any top-level JSON value is accepted, and the whitespace around it is ignored.
TEST_F(ApiClientTest, AnyJsonValueIsAnsweredAsItIs) {
    for (const char* text : {R"("just text")", "42", "-1.5", "null", "[1,2]", "true", R"({"b":1,"a":[]})"}) {
        SCOPED_TRACE(text);
        service.set_reply("GET", "/api/v1/auth/me", Reply::raw(200, std::string(" \n") + text + "\r\n", "application/json"));
        auto answer = me(client(), "token-alice");
        ASSERT_TRUE(answer.has_value()) << error_text(answer.error());
        EXPECT_EQ(*answer, json::parse(text));
    }
}

// An empty body, HTML, an empty 204 and two JSON values in a row all fail decoding. Each becomes a
// Network error with the decoding prefix, not an Http error.
TEST_F(ApiClientTest, UndecodableSuccessBodyIsANetworkError) {
    for (auto reply : {Reply::raw(200, ""), Reply::raw(200, "<html>hello</html>"), Reply::raw(204, ""),
                       Reply::raw(200, R"({"a":1} {"b":2})", "application/json")}) {
        SCOPED_TRACE(reply.body);
        service.set_reply("GET", "/api/v1/auth/me", reply);
        auto answer = me(client(), "token-alice");
        ASSERT_FALSE(answer.has_value());
        EXPECT_TRUE(std::holds_alternative<ApiError::Network>(answer.error().kind));
        EXPECT_TRUE(error_text(answer.error()).starts_with("无法连接服务器：error decoding response body: "))
            << error_text(answer.error());
    }
    // A repeated key is rejected when decoding a LoginResponse, and the error names the duplicated
    // field.
    service.set_reply("POST", "/api/v1/auth/login",
                      Reply::raw(200, R"({"access_token":"t","user":1,"user":2})", "application/json"));
    auto signed_in = login(client(), "alice", "secret");
    ASSERT_FALSE(signed_in.has_value());
    EXPECT_EQ(error_text(signed_in.error()),
              "无法连接服务器：error decoding response body: invalid LoginResponse: duplicate field \"user\"");
}

// The relative Location is resolved against the service, and the redirected GET's JSON becomes the
// answer.
TEST_F(ApiClientTest, RedirectsAreFollowed) {
    service.set_reply("GET", "/api/v1/auth/me", Reply{302, "text/plain", {{"Location", "/moved"}}, "see /moved", {}, {}});
    service.set_reply("GET", "/moved", Reply::json({{"moved", true}}));
    auto answer = me(client(), "token-alice");
    ASSERT_TRUE(answer.has_value()) << error_text(answer.error());
    EXPECT_EQ(*answer, json::parse(R"({"moved":true})"));
}

TEST_F(ApiClientTest, UnreachableServerNamesTheUrl) {
    std::string url = service.url();
    // Stopping the service first means the connection is refused. The error text then includes the
    // full request URL.
    service.stop();
    auto answer = me(*ApiClient::create(url), "token-alice");
    ASSERT_FALSE(answer.has_value());
    EXPECT_TRUE(error_text(answer.error())
                    .starts_with("无法连接服务器：error sending request for url (" + url + "/api/v1/auth/me): "))
        << error_text(answer.error());
}

TEST_F(ApiClientTest, TokenThatIsNoHeaderValueIsNeverSent) {
    // The length argument keeps the embedded NUL: built from a plain C string, the token would end
    // at the NUL and become a valid header value.
    for (const std::string& token : {std::string("to\nken"), std::string("to\rken"), std::string("to\0ken", 6)}) {
        auto answer = me(client(), token);
        ASSERT_FALSE(answer.has_value());
        EXPECT_TRUE(std::holds_alternative<ApiError::Network>(answer.error().kind));
        EXPECT_TRUE(error_text(answer.error()).starts_with("无法连接服务器：error sending request for url ("));
        auto chat = run_chat(client(), token);
        ASSERT_FALSE(chat.end.has_value());
        EXPECT_TRUE(std::holds_alternative<ApiError::Network>(chat.end.error().kind));
    }
    // No invalid token ever reaches the service, whether by a JSON call or by chat.
    EXPECT_TRUE(service.requests().empty());
}

// The default chat reply is a `meta` event followed by a `delta` event that echoes the message.
TEST_F(ApiClientTest, ChatPostsTheMessageAndDeliversEvents) {
    auto run = run_chat(client(), "token-alice");
    ASSERT_TRUE(run.end.has_value()) << error_text(run.end.error());
    EXPECT_EQ(*run.end, StreamEnd::Completed);
    ASSERT_EQ(run.events.size(), 2u);
    EXPECT_EQ(run.events[0].event, "meta");
    EXPECT_EQ(run.events[1], (sse::SseEvent{"delta", R"({"text":"收到：hi"})"}));

    auto request = only_request();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/api/v1/chat");
    EXPECT_EQ(request.body, R"({"message":"hi","regenerate":false,"agent_mode":false})");
    EXPECT_EQ(request.header("Authorization"), "Bearer token-alice");
    EXPECT_EQ(request.header("Accept"), "text/event-stream");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("User-Agent"), "Vantrel-Desktop/0.1.0");
}

// Before a body over 1 MiB libcurl would ask the server to continue and wait a second for its
// interim answer; the test service sends one, so only the header shows that wait.
TEST_F(ApiClientTest, ALargeMessageGoesOutWithoutWaitingToContinue) {
    // 2 << 20 is 2 MiB, which is past the 1 MiB size where the continue handshake would start.
    ChatRequest large = kHi;
    large.message = std::string(2 << 20, 'x');
    ChatRun run;
    run.end = await<StreamEnd>([&](auto done) {
        client().chat_stream(large, "token-alice", [&](const sse::SseEvent& event) { run.events.push_back(event); },
                             std::move(done), {});
    });
    ASSERT_TRUE(run.end.has_value()) << error_text(run.end.error());
    auto request = only_request();
    EXPECT_EQ(request.header("Expect"), std::nullopt);
    // The body sent is exactly the serialised request, so the full 2 MiB arrived.
    EXPECT_EQ(request.body, write_chat_request(large));
}

// Trace of `writes_seen`: event "1" arrives after write 1. Event "2" ends only with the lone "\n",
// which is write 3 ("data: 2\n" was write 2). Events "3" and "tail" both come from write 4. So
// "tail", which lacks a closing blank line, is still delivered when the stream ends cleanly.
TEST_F(ApiClientTest, EachEventArrivesBeforeTheNextChunkIsSent) {
    // The server holds before each further chunk until the client has seen the previous event;
    // a client that waited for more would see the holds run out and all chunks written.
    service.set_reply("POST", "/api/v1/chat",
                      Reply::stream({steps::write("event: meta\ndata: 1\n\n"), steps::hold(5s),
                                     steps::write("data: 2\n"), steps::pause(20ms), steps::write("\n"), steps::hold(5s),
                                     steps::write("data: 3\n\ndata: tail")}));
    std::vector<std::size_t> writes_seen;
    std::vector<std::string> data;
    auto end = await<StreamEnd>([&](auto done) {
        client().chat_stream(kHi, "token-alice",
                             [&](const sse::SseEvent& event) {
                                 // The write count is read before release() ends the hold, so it
                                 // shows what the server had sent when this event arrived.
                                 writes_seen.push_back(service.writes());
                                 data.push_back(event.data);
                                 service.release();
                             },
                             std::move(done), {});
    });
    ASSERT_TRUE(end.has_value()) << error_text(end.error());
    EXPECT_EQ(data, (std::vector<std::string>{"1", "2", "3", "tail"}));
    EXPECT_EQ(writes_seen, (std::vector<std::size_t>{1, 3, 4, 4}));
}

// The same broken script is sent twice: once chunked, and once with an announced length of 1000
// that the cut leaves short. In both, "partial" never gets its closing blank line and is dropped,
// while events 1 and 2 stay delivered.
TEST_F(ApiClientTest, BrokenStreamKeepsDeliveredEvents) {
    const std::vector<test_service::Step> broken = {steps::write("data: 1\n\n"), steps::write("data: 2\n\ndata: par"),
                                                    steps::write("tial\n"), steps::cut()};
    Reply chunked = Reply::stream(broken);
    Reply short_body = Reply::stream(broken);
    short_body.content_length = 1000;
    for (const auto& reply : {chunked, short_body}) {
        service.set_reply("POST", "/api/v1/chat", reply);
        auto run = run_chat(client(), "token-alice");
        ASSERT_FALSE(run.end.has_value());
        EXPECT_EQ(error_text(run.end.error()), "无法连接服务器：对话流中断");
        ASSERT_EQ(run.events.size(), 2u);
        EXPECT_EQ(run.events[1].data, "2");
    }
}

// A failed status ends a chat before any body parsing. 401 becomes Unauthorized, and a 503 body
// that looks like events yields none.
TEST_F(ApiClientTest, FailedChatStatusDeliversNoEvent) {
    service.set_reply("POST", "/api/v1/chat", Reply::detail(401, "expired"));
    auto run = run_chat(client(), "token-alice");
    ASSERT_FALSE(run.end.has_value());
    EXPECT_TRUE(std::holds_alternative<ApiError::Unauthorized>(run.end.error().kind));

    service.set_reply("POST", "/api/v1/chat", Reply::raw(503, "data: not an event\n\n", "text/event-stream"));
    run = run_chat(client(), "token-alice");
    ASSERT_FALSE(run.end.has_value());
    EXPECT_EQ(error_text(run.end.error()), "请求失败（HTTP 503）");
    EXPECT_TRUE(run.events.empty());
}

// A line of the chat stream, or an event's data, past the size limit ends the stream with a
// Network error; the events before it stay delivered.
TEST_F(ApiClientTest, ChatStreamEventsUpToTheSizeLimit) {
    using sse::kMaxEventSize;
    const auto x = [](std::size_t count) { return std::string(count, 'x'); };
    // Worked sizes with K = kMaxEventSize, where line length excludes the newline. "data: " plus
    // K−6 bytes is exactly K, so it passes; K−5 bytes makes K+1, so it fails. Data lines join with
    // "\n", so half + 1 + (K−half−1) = K passes, and half + 1 + (K−half) = K+1 fails. After an
    // error, event "2" never arrives.
    const std::size_t half = kMaxEventSize / 2;
    const std::string too_long = "无法连接服务器：对话流中的一行或一个事件超过 16 MiB";
    struct Case {
        const char* name;
        std::string block;  // between the events "1" and "2"
        std::vector<std::size_t> data_sizes;
        std::string error;  // empty: the stream ends normally
    };
    const std::vector<Case> cases = {
        {"line at the limit", "data: " + x(kMaxEventSize - 6) + "\n\n", {1, kMaxEventSize - 6, 1}, ""},
        {"line one byte past", "data: " + x(kMaxEventSize - 5) + "\n\n", {1}, too_long},
        {"data at the limit", "data: " + x(half) + "\ndata: " + x(kMaxEventSize - half - 1) + "\n\n",
         {1, kMaxEventSize, 1}, ""},
        {"data one byte past", "data: " + x(half) + "\ndata: " + x(kMaxEventSize - half) + "\n\n", {1}, too_long},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.set_reply("POST", "/api/v1/chat",
                          Reply::stream({steps::write("data: 1\n\n"), steps::write(c.block), steps::write("data: 2\n\n")}));
        auto run = run_chat(client(), "token-alice");
        std::vector<std::size_t> data_sizes;
        for (const auto& event : run.events) data_sizes.push_back(event.data.size());
        EXPECT_EQ(data_sizes, c.data_sizes);
        EXPECT_EQ(run.end.has_value() ? "" : error_text(run.end.error()), c.error);
    }
}

// A peer that never ends its line or its answer gets read up to the limit and no further: the
// rest of what it would send never leaves it.
TEST_F(ApiClientTest, EndlessAnswersAreReadOnlyUpToTheLimit) {
    // Builds a script that writes `start`, then `mebibytes` MiB of 'x' with no newline, then holds
    // forever, so the line or answer never ends on its own.
    constexpr std::size_t mebibyte = 1 << 20;
    auto endless = [&](std::string start, std::size_t mebibytes) {
        std::vector<test_service::Step> steps{steps::write(std::move(start))};
        for (std::size_t i = 0; i < mebibytes; ++i) steps.push_back(steps::write(std::string(mebibyte, 'x')));
        steps.push_back(steps::hold());
        return steps;
    };
    // After event "1", the open data line grows past the event limit. The client stops reading
    // there, so the server stalls on full socket buffers.
    service.set_reply("POST", "/api/v1/chat", Reply::stream(endless("data: 1\n\ndata: ", 64)));
    auto run = run_chat(client(), "token-alice");
    ASSERT_FALSE(run.end.has_value());
    EXPECT_EQ(error_text(run.end.error()), "无法连接服务器：对话流中的一行或一个事件超过 16 MiB");
    EXPECT_EQ(run.events.size(), 1u);
    // 16 MiB taken in, a few more in the sockets' buffers: far fewer writes than the 65 offered.
    EXPECT_LT(service.writes(), 40u);

    service.reset();
    // A JSON string that is opened but never closed, 256 MiB long, runs into the JSON answer limit
    // instead of the event limit.
    Reply answer = Reply::stream(endless("\"", 256));
    answer.content_type = "application/json";
    service.set_reply("GET", "/api/v1/auth/me", answer);
    auto user = me(client(), "token-alice");
    ASSERT_FALSE(user.has_value());
    EXPECT_EQ(error_text(user.error()), "无法连接服务器：服务器的回答超过 64 MiB");
    EXPECT_LT(service.writes(), 100u);
}

// One JSON answer may hold kMaxJsonAnswer bytes, announced with a length or sent in chunks; one
// byte more is a Network error, and a failed answer's message that large counts as none.
TEST_F(ApiClientTest, JsonAnswersUpToTheSizeLimit) {
    // Builds a JSON string literal of exactly `size` bytes: two quotes around size−2 'x'.
    // `chunked` sends a body in 1 MiB writes with no announced length.
    const auto json_string = [](std::size_t size) { return "\"" + std::string(size - 2, 'x') + "\""; };
    const auto chunked = [](std::string body) {
        std::vector<test_service::Step> pieces;
        for (std::size_t at = 0; at < body.size(); at += 1 << 20) pieces.push_back(steps::write(body.substr(at, 1 << 20)));
        Reply reply = Reply::stream(std::move(pieces));
        reply.content_type = "application/json";
        return reply;
    };
    const std::string too_large = "无法连接服务器：服务器的回答超过 64 MiB";
    struct Case {
        const char* name;
        Reply reply;
        std::string error;  // empty: answered
    };
    const std::vector<Case> cases = {
        {"at the limit, with its length", Reply::raw(200, json_string(kMaxJsonAnswer), "application/json"), ""},
        {"one byte past, with its length", Reply::raw(200, json_string(kMaxJsonAnswer + 1), "application/json"),
         too_large},
        {"at the limit, chunked", chunked(json_string(kMaxJsonAnswer)), ""},
        {"one byte past, chunked", chunked(json_string(kMaxJsonAnswer + 1)), too_large},
        {"failed answer one byte past",
         Reply::raw(500, R"({"detail":)" + json_string(kMaxJsonAnswer + 1 - 11) + "}", "application/json"),
         "请求失败（HTTP 500）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.set_reply("GET", "/api/v1/auth/me", c.reply);
        auto user = me(client(), "token-alice");
        if (c.error.empty()) {
            ASSERT_TRUE(user.has_value()) << error_text(user.error());
            // The decoded string is the whole body minus its two quotes.
            EXPECT_EQ(user->get_ref<const std::string&>().size(), kMaxJsonAnswer - 2);
        } else {
            ASSERT_FALSE(user.has_value());
            EXPECT_EQ(error_text(user.error()).substr(0, 100), c.error);
        }
    }
}

// Starts a chat, stops it once `events` have arrived and the transfer has settled into its next
// wait (past libcurl's own timers of the first 200 ms, so that nothing but the stop can end that
// wait), and answers how long the call took to complete after the stop request.
std::chrono::microseconds stop_latency(const ApiClient& client, ChatRun& run, std::size_t events) {
    // chat_stream returns without waiting, so callbacks may run on another thread. That is why
    // `delivered` is atomic: it is polled here. The completion records when it ran, and get()
    // blocks until it does.
    std::stop_source stop;
    std::atomic<std::size_t> delivered = 0;
    std::promise<std::chrono::steady_clock::time_point> completed;
    client.chat_stream(
        kHi, "token-alice",
        [&](const sse::SseEvent& event) {
            run.events.push_back(event);
            ++delivered;
        },
        [&](std::expected<StreamEnd, ApiError> end) {
            run.end = std::move(end);
            completed.set_value(std::chrono::steady_clock::now());
        },
        stop.get_token());
    // A client that never delivers fails, not hangs; only a hang waits this long.
    auto deadline = std::chrono::steady_clock::now() + 120s;
    while (delivered < events && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(400ms);
    auto requested = std::chrono::steady_clock::now();
    // The latency is measured from just before the stop request to the moment the completion ran.
    stop.request_stop();
    return std::chrono::duration_cast<std::chrono::microseconds>(completed.get_future().get() - requested);
}

// A stopped stream ends as Cancelled, which is a successful outcome and not an error, and the
// event already delivered is kept.
TEST_F(ApiClientTest, StopDuringSilentStreamReturnsAtOnce) {
    service.set_reply("POST", "/api/v1/chat", Reply::stream({steps::write("data: a\n\n"), steps::hold()}));
    ChatRun run;
    auto latency = stop_latency(client(), run, 1);
    std::cout << "stop during a silent stream returned after " << latency.count() << " us\n";
    ASSERT_TRUE(run.end.has_value());
    EXPECT_EQ(*run.end, StreamEnd::Cancelled);
    ASSERT_EQ(run.events.size(), 1u);
    EXPECT_EQ(run.events[0].data, "a");
    EXPECT_LT(latency, 1s);
}

TEST_F(ApiClientTest, StopWhileWaitingForTheAnswerReturnsAtOnce) {
    SilentListener silent;
    auto client = ApiClient::create(silent.url());
    ASSERT_TRUE(client.has_value());
    ChatRun run;
    // The kernel accepted the connection but nothing ever answers, so the stop is the only thing
    // that can end the wait.
    auto latency = stop_latency(*client, run, 0);
    std::cout << "stop while waiting for the answer returned after " << latency.count() << " us\n";
    ASSERT_TRUE(run.end.has_value());
    EXPECT_EQ(*run.end, StreamEnd::Cancelled);
    EXPECT_TRUE(run.events.empty());
    EXPECT_LT(latency, 1s);

    std::stop_source stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(100ms);
        stop.request_stop();
    });
    // The same client is reused after the cancelled chat. Unlike chat, a stopped JSON call reports
    // its cancellation as a Network error text.
    auto answer = me(*client, "token-alice", stop.get_token());
    stopper.join();
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(error_text(answer.error()), "无法连接服务器：request cancelled");
}

// A stop requested before the call completes the chat as Cancelled without sending anything. The
// 50 ms sleep gives a stray request time to reach the service before the record is checked.
TEST_F(ApiClientTest, StopBeforeTheCallSendsNothing) {
    std::stop_source stop;
    stop.request_stop();
    auto run = run_chat(client(), "token-alice", stop.get_token());
    ASSERT_TRUE(run.end.has_value());
    EXPECT_EQ(*run.end, StreamEnd::Cancelled);
    EXPECT_TRUE(run.events.empty());
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(service.requests().empty());
}

// A whole answer of the HTTP client, without the service API's rules.
struct RawAnswer {
    std::uint16_t status = 0;
    std::string body;
};

RawAnswer fetch(const http::Request& request) {
    // Collect gathers the status and the body bytes. Returning true from head and body keeps the
    // transfer going. It holds a reference to fetch's promise, which stays valid because fetch
    // blocks until `end` has set it.
    class Collect final : public http::Receiver {
    public:
        explicit Collect(std::promise<RawAnswer>& done) : done_(done) {}
        bool head(const http::Head& head) override {
            answer_.status = head.status;
            return true;
        }
        bool body(std::string_view bytes) override {
            answer_.body += bytes;
            return true;
        }
        void end(std::expected<void, http::Error> outcome) override {
            // Even on failure the promise is still set, so fetch reports the error without
            // hanging.
            EXPECT_TRUE(outcome.has_value()) << outcome.error().text;
            done_.set_value(std::move(answer_));
        }

    private:
        std::promise<RawAnswer>& done_;
        RawAnswer answer_;
    };
    std::promise<RawAnswer> done;
    auto answer = done.get_future();
    http::ClientSettings settings;
    settings.user_agent = "test";
    // The Collect instance is handed to http::start as a unique_ptr, and its end() delivers the
    // answer through `done`.
    http::start(settings, request, std::make_unique<Collect>(done));
    return answer.get();
}

// The program form of the service is scripted through its control endpoints.
TEST_F(ApiClientTest, ControlEndpointsScriptTheService) {
    // Each control call must be answered with 200. The scripted reply uses the same write and
    // pause steps as the in-process Reply.
    auto post = [&](const std::string& path, const json& body) {
        auto answer = fetch({http::Request::Method::Post, service.url() + path,
                             {{"Content-Type", "application/json"}}, body.dump()});
        EXPECT_EQ(answer.status, 200);
    };
    post("/__control/reply", {{"method", "GET"},
                              {"path", "/api/v1/conversations"},
                              {"reply", {{"status", 200}, {"steps", {{{"write", "[1,"}}, {{"pause_ms", 10}}, {{"write", "2]"}}}},
                                         {"content_type", "application/json"}}}});
    // Registers a user so that its token authorises the API calls and its credentials log in.
    post("/__control/user", {{"username", "bob"}, {"password", "pw"}, {"token", "token-bob"}, {"user", {{"id", 2}}}});
    auto list = list_conversations(client(), "token-bob");
    ASSERT_TRUE(list.has_value()) << error_text(list.error());
    EXPECT_EQ(*list, json::parse("[1,2]"));
    EXPECT_EQ(login(client(), "bob", "pw")->access_token, "token-bob");

    auto recorded = fetch({http::Request::Method::Get, service.url() + "/__control/requests", {}, {}});
    auto requests = json::parse(recorded.body);
    // Only the two API requests are recorded; the control calls themselves are not among them, as
    // the count of two shows.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["path"], "/api/v1/conversations");
    EXPECT_EQ(requests[1]["body"], R"({"password":"pw","username":"bob"})");
}

}  // namespace
}  // namespace vantrel::client
