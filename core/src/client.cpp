#include "client.hpp"

#include <array>
#include <limits>
#include <set>
#include <utility>

#include "json_text.hpp"
#include "text.hpp"

namespace vantrel::client {

namespace {

using nlohmann::json;

constexpr std::string_view user_agent = "Vantrel-Desktop/0.1.0";

// Texts that may hold invalid UTF-8 (a client-side string) are written with U+FFFD instead of
// making the writer throw.
std::string compact(const auto& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// One JSON value with only space, tab, LF and CR around it. The JSON reader would also skip a
// leading byte order mark, which is not white space.
std::expected<json, std::string> parse_json_text(std::string_view text, json::parser_callback_t callback = nullptr) {
    if (text.starts_with("\xEF\xBB\xBF")) {
        return std::unexpected("parse error at line 1, column 1: byte order mark before the value");
    }
    return json_text::read(text, std::move(callback));
}

// How a refusal names the value it found.
std::string describe(const json& value) {
    switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean:
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return value.dump();
    case json::value_t::string: return "a string";
    case json::value_t::array: return "an array of " + std::to_string(value.size()) + " elements";
    default: return "an object";
    }
}

std::string wrong_type(std::string_view record, std::string_view field, std::string_view expected,
                       const json& found) {
    return "invalid " + std::string(record) + ": field \"" + std::string(field) + "\" must be " + std::string(expected) +
           ", found " + describe(found);
}

constexpr std::array<std::string_view, 5> chat_fields = {"message", "conversation_id", "model", "regenerate",
                                                         "agent_mode"};

// Sets field `index` of the request from `value`, or names what is wrong with it.
std::optional<std::string> set_chat_field(ChatRequest& request, std::size_t index, const json& value) {
    auto refuse = [&](std::string_view expected) {
        return wrong_type("ChatRequest", chat_fields[index], expected, value);
    };
    switch (index) {
    case 0:
        if (!value.is_string()) return refuse("a string");
        request.message = value.get<std::string>();
        return std::nullopt;
    case 1:
        if (value.is_null()) return std::nullopt;
        // Only integers in JSON form: 1.0 and 1e2 are numbers with a fraction or exponent.
        if (value.is_number_integer() &&
            !(value.is_number_unsigned() &&
              value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
            request.conversation_id = value.get<std::int64_t>();
            return std::nullopt;
        }
        return refuse("a signed 64-bit integer or null");
    case 2:
        if (value.is_null()) return std::nullopt;
        if (!value.is_string()) return refuse("a string or null");
        request.model = value.get<std::string>();
        return std::nullopt;
    default:
        if (!value.is_boolean()) return refuse("a boolean");
        (index == 3 ? request.regenerate : request.agent_mode) = value.get<bool>();
        return std::nullopt;
    }
}

ApiError network(std::string text) { return ApiError{ApiError::Network{std::move(text)}}; }

std::string decode_failure(std::string_view reason) { return "error decoding response body: " + std::string(reason); }

http::Header bearer(std::string_view token) { return {"Authorization", "Bearer " + std::string(token)}; }

}  // namespace

std::expected<ChatRequest, std::string> read_chat_request(const json& value) {
    ChatRequest request;
    if (value.is_object()) {
        if (!value.contains("message")) return std::unexpected("invalid ChatRequest: missing field \"message\"");
        for (std::size_t i = 0; i < chat_fields.size(); ++i) {
            auto member = value.find(chat_fields[i]);
            if (member == value.end()) continue;
            if (auto refusal = set_chat_field(request, i, *member)) return std::unexpected(*refusal);
        }
        return request;
    }
    if (value.is_array()) {
        if (value.size() < 3 || value.size() > 5) {
            return std::unexpected(
                "invalid ChatRequest: expected an array of 5 elements (the last two may be left out), found " +
                std::to_string(value.size()));
        }
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (auto refusal = set_chat_field(request, i, value[i])) return std::unexpected(*refusal);
        }
        return request;
    }
    return std::unexpected("invalid ChatRequest: expected an object or an array of 5 elements, found " +
                           describe(value));
}

std::string write_chat_request(const ChatRequest& request) {
    nlohmann::ordered_json object;
    object["message"] = request.message;
    if (request.conversation_id) object["conversation_id"] = *request.conversation_id;
    if (request.model) object["model"] = *request.model;
    object["regenerate"] = request.regenerate;
    object["agent_mode"] = request.agent_mode;
    return compact(object);
}

std::expected<LoginResponse, std::string> read_login_response(std::string_view body) {
    // The reader keeps the last of two equal keys; the record refuses them, so the keys of the
    // top-level object (depth 1) are watched while parsing.
    std::set<std::string> keys;
    std::optional<std::string> duplicate;
    auto watch_keys = [&](int depth, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::key && depth == 1 && !duplicate) {
            auto key = parsed.get<std::string>();
            if (!keys.insert(key).second) duplicate = key;
        }
        return true;
    };
    auto value = parse_json_text(body, watch_keys);
    if (!value) return std::unexpected(value.error());
    if (duplicate) return std::unexpected("invalid LoginResponse: duplicate field \"" + *duplicate + "\"");

    json* token = nullptr;
    json* user = nullptr;
    if (value->is_object()) {
        for (std::string_view field : {"access_token", "user"}) {
            if (!value->contains(field)) {
                return std::unexpected("invalid LoginResponse: missing field \"" + std::string(field) + "\"");
            }
        }
        token = &value->at("access_token");
        user = &value->at("user");
    } else if (value->is_array()) {
        if (value->size() != 2) {
            return std::unexpected(
                "invalid LoginResponse: expected an array of 2 elements, found " + std::to_string(value->size()));
        }
        token = &(*value)[0];
        user = &(*value)[1];
    } else {
        return std::unexpected("invalid LoginResponse: expected an object or an array of 2 elements, found " +
                               describe(*value));
    }
    if (!token->is_string()) return std::unexpected(wrong_type("LoginResponse", "access_token", "a string", *token));
    return LoginResponse{token->get<std::string>(), std::move(*user)};
}

std::string display(const ApiError& error) {
    struct Text {
        std::string operator()(const ApiError::InvalidServerUrl& e) const { return config::display(e.error); }
        std::string operator()(const ApiError::Unauthorized&) const { return "登录已过期，请重新登录"; }
        std::string operator()(const ApiError::Http& e) const { return e.message; }
        std::string operator()(const ApiError::Network& e) const { return "无法连接服务器：" + e.text; }
    };
    return std::visit(Text{}, error.kind);
}

ApiError http_error(std::uint16_t status, std::string_view body) {
    auto value = parse_json_text(text::utf8_lossy(body));
    if (value && value->is_object()) {
        if (auto detail = value->find("detail"); detail != value->end()) {
            return ApiError{ApiError::Http{status, detail->is_string() ? detail->get<std::string>() : compact(*detail)}};
        }
    }
    return ApiError{ApiError::Http{status, "请求失败（HTTP " + std::to_string(status) + "）"}};
}

std::expected<void, ApiError> check_response(http::Transfer& response, bool for_login, std::stop_token stop) {
    std::uint16_t status = response.status();
    if (status >= 200 && status <= 299) return {};
    if (status == 401 && !for_login) return std::unexpected(ApiError{ApiError::Unauthorized{}});
    auto body = response.read_all(stop);
    if (!body && body.error().kind == http::Error::Kind::Cancelled) return std::unexpected(network(body.error().text));
    return std::unexpected(http_error(status, body ? *body : std::string()));
}

namespace {

// Sends the request and reads the whole body of a successful answer (see check_response).
std::expected<std::string, ApiError> fetch_body(const http::ClientSettings& settings, const http::Request& request,
                                                bool for_login, std::stop_token stop) {
    auto response = http::Transfer::start(settings, request, stop);
    if (!response) return std::unexpected(network(std::move(response.error().text)));
    if (auto checked = check_response(*response, for_login, stop); !checked) return std::unexpected(checked.error());
    auto body = response->read_all(stop);
    if (!body) return std::unexpected(network(std::move(body.error().text)));
    return std::move(*body);
}

}  // namespace

ApiClient::ApiClient(std::string base_url, http::ClientSettings settings)
    : base_url_(std::move(base_url)), http_(std::move(settings)) {}

std::expected<ApiClient, ApiError> ApiClient::create(std::string_view server_address,
                                                     std::optional<std::string> ca_file) {
    auto base_url = config::normalize_server_url(server_address);
    if (!base_url) return std::unexpected(ApiError{ApiError::InvalidServerUrl{std::move(base_url.error())}});
    return ApiClient(std::move(*base_url), http::ClientSettings{std::string(user_agent), std::move(ca_file)});
}

std::expected<json, ApiError> ApiClient::get_json(std::string_view path, std::string_view token,
                                                  std::stop_token stop) const {
    http::Request request{http::Request::Method::Get, base_url_ + "/api/v1" + std::string(path), {bearer(token)}, {}};
    auto body = fetch_body(http_, request, false, stop);
    if (!body) return std::unexpected(std::move(body.error()));
    auto value = parse_json_text(*body);
    if (!value) return std::unexpected(network(decode_failure(value.error())));
    return std::move(*value);
}

std::expected<LoginResponse, ApiError> ApiClient::login(std::string_view username, std::string_view password,
                                                        std::stop_token stop) const {
    // A free-form object: its members leave in sorted key order, "password" first.
    json credentials{{"username", std::string(username)}, {"password", std::string(password)}};
    http::Request request{http::Request::Method::Post,
                          base_url_ + "/api/v1/auth/login",
                          {{"Content-Type", "application/json"}},
                          compact(credentials)};
    auto body = fetch_body(http_, request, true, stop);
    if (!body) return std::unexpected(std::move(body.error()));
    auto login = read_login_response(*body);
    if (!login) return std::unexpected(network(decode_failure(login.error())));
    return std::move(*login);
}

std::expected<json, ApiError> ApiClient::me(std::string_view token, std::stop_token stop) const {
    return get_json("/auth/me", token, stop);
}

std::expected<json, ApiError> ApiClient::list_conversations(std::string_view token, std::stop_token stop) const {
    return get_json("/conversations", token, stop);
}

std::expected<json, ApiError> ApiClient::get_conversation(std::string_view token, std::int64_t id,
                                                          std::stop_token stop) const {
    return get_json("/conversations/" + std::to_string(id), token, stop);
}

std::expected<StreamEnd, ApiError> ApiClient::chat_stream(const ChatRequest& chat, std::string_view token,
                                                          const std::function<void(const sse::SseEvent&)>& on_event,
                                                          std::stop_token stop) const {
    http::Request request{http::Request::Method::Post,
                          base_url_ + "/api/v1/chat",
                          {bearer(token), {"Accept", "text/event-stream"}, {"Content-Type", "application/json"}},
                          write_chat_request(chat)};
    auto response = http::Transfer::start(http_, request, stop);
    if (!response) {
        if (response.error().kind == http::Error::Kind::Cancelled) return StreamEnd::Cancelled;
        return std::unexpected(network(std::move(response.error().text)));
    }
    if (auto checked = check_response(*response, false, stop); !checked) {
        // The only failure of its own that check_response reports is a stop while it reads.
        if (stop.stop_requested()) return StreamEnd::Cancelled;
        return std::unexpected(checked.error());
    }

    sse::SseDecoder decoder;
    while (true) {
        auto chunk = response->next_chunk(stop);
        if (!chunk) {
            if (chunk.error().kind == http::Error::Kind::Cancelled) return StreamEnd::Cancelled;
            // The cause's own text is not kept, and the incomplete block in the decoder is dropped.
            return std::unexpected(network("对话流中断"));
        }
        if (!*chunk) break;
        for (const sse::SseEvent& event : decoder.push(**chunk)) {
            if (stop.stop_requested()) return StreamEnd::Cancelled;
            on_event(event);
        }
    }
    if (auto last = decoder.finish()) {
        if (stop.stop_requested()) return StreamEnd::Cancelled;
        on_event(*last);
    }
    return StreamEnd::Completed;
}

}  // namespace vantrel::client
