#pragma once
// The service API: the records that cross it, its one error type, and ApiClient, which makes
// the JSON requests and the chat request with its event stream.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "config.hpp"
#include "http.hpp"
#include "sse.hpp"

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

// Passes an answer with a status in 200..299 on unread. A 401 to any request but the login
// is Unauthorized and its body is not read; any other failed status reads the body for
// http_error. A stop during that read gives the HTTP client's Network error.
std::expected<void, ApiError> check_response(http::Transfer& response, bool for_login, std::stop_token stop);

enum class StreamEnd { Completed, Cancelled };

// Client of the service's API under "{base_url}/api/v1". Each command call builds its own, so
// nothing of a connection is shared between calls. Every request waits for the network on the
// calling thread; its stop token abandons it at once.
class ApiClient {
public:
    // Normalises the server address; a refused address is InvalidServerUrl.
    static std::expected<ApiClient, ApiError> create(std::string_view server_address,
                                                     std::optional<std::string> ca_file = std::nullopt);

    const std::string& base_url() const { return base_url_; }

    // GET with the bearer token; the answer's JSON value whatever its type. A stopped request
    // answers the HTTP client's Network error "request cancelled".
    std::expected<nlohmann::json, ApiError> get_json(std::string_view path, std::string_view token,
                                                     std::stop_token stop = {}) const;
    std::expected<LoginResponse, ApiError> login(std::string_view username, std::string_view password,
                                                 std::stop_token stop = {}) const;
    std::expected<nlohmann::json, ApiError> me(std::string_view token, std::stop_token stop = {}) const;
    std::expected<nlohmann::json, ApiError> list_conversations(std::string_view token,
                                                               std::stop_token stop = {}) const;
    std::expected<nlohmann::json, ApiError> get_conversation(std::string_view token, std::int64_t id,
                                                             std::stop_token stop = {}) const;

    // Posts the message to "/chat" and hands each event of the reply to on_event, on the calling
    // thread, as soon as its block is complete. A stop at any wait ends the call with Cancelled
    // at once, and no callback runs after that; a stop before the call sends nothing.
    std::expected<StreamEnd, ApiError> chat_stream(const ChatRequest& request, std::string_view token,
                                                   const std::function<void(const sse::SseEvent&)>& on_event,
                                                   std::stop_token stop) const;

private:
    ApiClient(std::string base_url, http::ClientSettings settings);

    std::string base_url_;
    http::ClientSettings http_;
};

}  // namespace vantrel::client
