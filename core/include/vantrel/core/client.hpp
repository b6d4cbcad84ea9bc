#pragma once
// The service API: the records that cross it, its one error type, and ApiClient, which makes
// the JSON requests and the chat request with its event stream.

#include <cstdint>
#include <expected>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "vantrel/core/config.hpp"
#include "vantrel/core/http.hpp"
#include "vantrel/core/sse.hpp"

namespace vantrel::client {

// One chat message as the page hands it over and as it goes to the server.
struct ChatRequest {
    std::string message;
    std::optional<std::int64_t> conversation_id;
    std::optional<std::string> model;
    bool regenerate = false;
    bool agent_mode = false;

    bool operator==(const ChatRequest&) const = default;
};

// Reads the object form or the array form [message, conversation_id, model, regenerate?,
// agent_mode?]; a refusal is a message naming the field, or the record and its five elements.
std::expected<ChatRequest, std::string> read_chat_request(const nlohmann::json& value);
// Compact JSON, members in field order; absent conversation_id and model are left out.
std::string write_chat_request(const ChatRequest& request);

// The login reply.
struct LoginResponse {
    std::string access_token;  // exactly as received, an empty text included
    nlohmann::json user;       // passed on unread, null included
};

// Reads the object form (a key twice is refused) or the array form [access_token, user] from
// the body bytes; only space, tab, LF and CR may stand around the value.
std::expected<LoginResponse, std::string> read_login_response(std::string_view body);

// The failure of one service call.
struct ApiError {
    struct InvalidServerUrl {
        config::ServerUrlError error;
    };
    struct Unauthorized {};
    struct Http {
        std::uint16_t status;
        std::string message;
    };
    struct Network {
        std::string text;  // the HTTP client's description, or a fixed text of the chat stream
    };
    std::variant<InvalidServerUrl, Unauthorized, Http, Network> kind;
};
std::string display(const ApiError& error);

// The Http error for a failed answer: its "detail" member (a string as it is, any other value
// as compact JSON), else "请求失败（HTTP {status}）". The body is read as UTF-8 with U+FFFD.
ApiError http_error(std::uint16_t status, std::string_view body);

// The most bytes one JSON answer of the service may hold, a failed answer's message included.
// Conversation histories with long replies stay far below it; a peer cannot make the program
// hold more.
inline constexpr std::size_t kMaxJsonAnswer = std::size_t{64} << 20;

enum class StreamEnd { Completed, Cancelled };

// Runs the work that follows a finished request: reading its answer into a value, then its
// completion. Without one that work runs on the I/O thread of the HTTP loop; a program hands it
// to its workers instead, so that a large answer or a completion that blocks never holds up the
// other transfers.
using Executor = std::function<void(std::move_only_function<void()>)>;

template <class T>
using Completion = std::move_only_function<void(std::expected<T, ApiError>)>;

// Client of the service's API under "{base_url}/api/v1". Each command call builds its own, so
// nothing of a connection is shared between calls. Every request starts at once and waits on
// the shared HTTP loop without holding a thread; its completion runs once, through the
// executor. The client itself may be dropped while its requests run.
class ApiClient {
public:
    // Normalises the server address; a refused address is InvalidServerUrl.
    static std::expected<ApiClient, ApiError> create(std::string_view server_address,
                                                     std::optional<std::string> ca_file = std::nullopt,
                                                     Executor executor = nullptr);

    const std::string& base_url() const { return base_url_; }

    // The status of an answer decides before its body is read: 200..299 is read as the answer;
    // 401 is Unauthorized, its body unread (except for the login, whose 401 carries the
    // server's message); any other status is an Http error with the message of its body
    // (http_error; a body that breaks off or exceeds kMaxJsonAnswer counts as empty).

    // GET with the bearer token; the answer's JSON value whatever its type. A body past
    // kMaxJsonAnswer is a Network error. A stopped request answers the HTTP client's Network
    // error "request cancelled".
    void get_json(std::string_view path, std::string_view token, Completion<nlohmann::json> done,
                  std::stop_token stop = {}) const;
    void login(std::string_view username, std::string_view password, Completion<LoginResponse> done,
               std::stop_token stop = {}) const;
    void me(std::string_view token, Completion<nlohmann::json> done, std::stop_token stop = {}) const;
    void list_conversations(std::string_view token, Completion<nlohmann::json> done,
                            std::stop_token stop = {}) const;
    void get_conversation(std::string_view token, std::int64_t id, Completion<nlohmann::json> done,
                          std::stop_token stop = {}) const;

    // Posts the message to "/chat" and hands each event of the reply to on_event as soon as its
    // block is complete, on the I/O thread and in stream order. A line or an event's data past
    // sse::kMaxEventSize ends the stream with a Network error; the events before it stay
    // delivered. A stop ends the call with Cancelled at once, and no event follows it; a stop
    // before the call sends nothing. With a gate, the reply is read only while it is open: the
    // events' consumer closes it while it is behind.
    void chat_stream(const ChatRequest& request, std::string_view token,
                     std::function<void(const sse::SseEvent&)> on_event, Completion<StreamEnd> done,
                     std::stop_token stop, std::shared_ptr<http::FlowGate> gate = nullptr) const;

private:
    ApiClient(std::string base_url, http::ClientSettings settings, Executor executor);

    std::string base_url_;
    http::ClientSettings http_;
    Executor executor_;
};

}  // namespace vantrel::client
