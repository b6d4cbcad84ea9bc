#include "vantrel/core/client.hpp"

#include <array>
#include <limits>
#include <set>
#include <utility>

#include "vantrel/core/json_text.hpp"
#include "vantrel/core/text.hpp"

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

namespace {

// Runs `work` through the executor, or at once when there is none.
void run(const Executor& executor, std::move_only_function<void()> work) {
    if (executor)
        executor(std::move(work));
    else
        work();
}

std::string too_large_answer_text() {
    return "服务器的回答超过 " + std::to_string(kMaxJsonAnswer >> 20) + " MiB";
}

// What every service request does with its answer before the request's own part: the status
// decides whether the body is the answer (200..299), is not read at all (401 outside the login:
// Unauthorized), or is the message of an Http error (read up to kMaxJsonAnswer; a body that
// breaks off or is larger counts as empty). A request ends with `finish`, called once on the
// I/O thread with its failure or, after a successful answer, with the transport's outcome.
class ServiceReceiver : public http::Receiver {
protected:
    explicit ServiceReceiver(bool for_login) : for_login_(for_login) {}

    // The successful answer's head and body pieces; false ends the transfer (set `failure_`
    // first to end it with an error).
    virtual bool answer_head(const http::Head&) { return true; }
    virtual bool answer_body(std::string_view bytes) = 0;
    // The request is over: a failure of the request, or how the successful answer's body ended.
    virtual void finish(std::expected<void, ApiError> outcome, const std::optional<http::Error>& transport) = 0;

    std::optional<ApiError> failure_;

private:
    bool head(const http::Head& head) final {
        status_ = head.status;
        if (status_ >= 200 && status_ <= 299) return answer_head(head);
        if (status_ == 401 && !for_login_) {
            failure_ = ApiError{ApiError::Unauthorized{}};
            return false;
        }
        failed_status_ = true;
        return true;
    }

    bool body(std::string_view bytes) final {
        if (!failed_status_) return answer_body(bytes);
        if (message_.size() + bytes.size() > kMaxJsonAnswer) {
            message_.clear();
            return false;
        }
        message_ += bytes;
        return true;
    }

    void end(std::expected<void, http::Error> outcome) final {
        std::optional<http::Error> transport;
        if (!outcome) transport = std::move(outcome.error());
        if (failure_) return finish(std::unexpected(std::move(*failure_)), transport);
        if (failed_status_) {
            // A stop while the message is read ends the request like any stop.
            if (transport && transport->kind == http::Error::Kind::Cancelled) {
                return finish(std::unexpected(network(transport->text)), transport);
            }
            return finish(std::unexpected(http_error(status_, transport ? std::string() : message_)), transport);
        }
        if (transport) return finish(std::unexpected(network(transport->text)), transport);
        finish({}, transport);
    }

    bool for_login_;
    std::uint16_t status_ = 0;
    bool failed_status_ = false;
    std::string message_;  // a failed answer's body
};

// A request whose successful answer is read whole (at most kMaxJsonAnswer bytes) and then made
// into a value by `read`, which runs through the executor together with the completion.
template <class T>
class WholeAnswer final : public ServiceReceiver {
public:
    using Reader = std::expected<T, ApiError> (*)(std::string body);

    WholeAnswer(bool for_login, Reader read, Executor executor, Completion<T> done)
        : ServiceReceiver(for_login), read_(read), executor_(std::move(executor)), done_(std::move(done)) {}

private:
    bool answer_head(const http::Head& head) override {
        // Refused before a byte of it is read when its announced length is too large already.
        if (auto length = head.content_length(); length && *length > kMaxJsonAnswer) return too_large();
        return true;
    }

    bool answer_body(std::string_view bytes) override {
        if (body_.size() + bytes.size() > kMaxJsonAnswer) return too_large();
        body_ += bytes;
        return true;
    }

    bool too_large() {
        body_.clear();
        failure_ = network(too_large_answer_text());
        return false;
    }

    void finish(std::expected<void, ApiError> outcome, const std::optional<http::Error>&) override {
        run(executor_, [outcome = std::move(outcome), read = read_, body = std::move(body_),
                        done = std::move(done_)]() mutable {
            if (!outcome) return done(std::unexpected(std::move(outcome.error())));
            done(read(std::move(body)));
        });
    }

    Reader read_;
    Executor executor_;
    Completion<T> done_;
    std::string body_;
};

std::expected<json, ApiError> read_json_answer(std::string body) {
    auto value = parse_json_text(body);
    if (!value) return std::unexpected(network(decode_failure(value.error())));
    return std::move(*value);
}

std::expected<LoginResponse, ApiError> read_login_answer(std::string body) {
    auto login = read_login_response(body);
    if (!login) return std::unexpected(network(decode_failure(login.error())));
    return std::move(*login);
}

// The chat reply: its body is cut into events as it arrives, and each event is handed over on
// the I/O thread; only the completion goes through the executor.
class ChatReply final : public ServiceReceiver {
public:
    ChatReply(std::function<void(const sse::SseEvent&)> on_event, Executor executor, Completion<StreamEnd> done,
              std::stop_token stop)
        : ServiceReceiver(false), on_event_(std::move(on_event)), executor_(std::move(executor)),
          done_(std::move(done)), stop_(std::move(stop)) {}

private:
    bool answer_head(const http::Head&) override {
        streaming_ = true;
        return true;
    }

    bool answer_body(std::string_view bytes) override {
        for (const sse::SseEvent& event : decoder_.push(bytes)) {
            if (stop_.stop_requested()) {
                stopped_reading_ = true;
                return false;
            }
            on_event_(event);
        }
        if (decoder_.overflowed()) {
            failure_ = network(too_long_event_text());
            return false;
        }
        return true;
    }

    static std::string too_long_event_text() {
        return "对话流中的一行或一个事件超过 " + std::to_string(sse::kMaxEventSize >> 20) + " MiB";
    }

    void finish(std::expected<void, ApiError> outcome, const std::optional<http::Error>& transport) override {
        complete(end_of(std::move(outcome), transport));
    }

    std::expected<StreamEnd, ApiError> end_of(std::expected<void, ApiError> outcome,
                                              const std::optional<http::Error>& transport) {
        if (!outcome) {
            // A stop wins over whatever failure the request met when it came.
            if (stop_.stop_requested()) return StreamEnd::Cancelled;
            // The body broke off: the cause's own text is not kept, and the incomplete block in
            // the decoder is dropped.
            if (streaming_ && transport) return std::unexpected(network("对话流中断"));
            return std::unexpected(std::move(outcome.error()));
        }
        if (stopped_reading_) return StreamEnd::Cancelled;
        auto last = decoder_.finish();
        if (decoder_.overflowed()) return std::unexpected(network(too_long_event_text()));
        if (last) {
            if (stop_.stop_requested()) return StreamEnd::Cancelled;
            on_event_(*last);
        }
        return StreamEnd::Completed;
    }

    void complete(std::expected<StreamEnd, ApiError> end) {
        run(executor_, [end = std::move(end), done = std::move(done_)]() mutable { done(std::move(end)); });
    }

    std::function<void(const sse::SseEvent&)> on_event_;
    Executor executor_;
    Completion<StreamEnd> done_;
    std::stop_token stop_;
    sse::SseDecoder decoder_;
    bool streaming_ = false;        // a successful answer arrived: its body is the stream
    bool stopped_reading_ = false;  // a stop came between two events
};

}  // namespace

ApiClient::ApiClient(std::string base_url, http::ClientSettings settings, Executor executor)
    : base_url_(std::move(base_url)), http_(std::move(settings)), executor_(std::move(executor)) {}

std::expected<ApiClient, ApiError> ApiClient::create(std::string_view server_address,
                                                     std::optional<std::string> ca_file, Executor executor) {
    auto base_url = config::normalize_server_url(server_address);
    if (!base_url) return std::unexpected(ApiError{ApiError::InvalidServerUrl{std::move(base_url.error())}});
    http::ClientSettings settings;
    settings.user_agent = user_agent;
    settings.ca_file = std::move(ca_file);
    return ApiClient(std::move(*base_url), std::move(settings), std::move(executor));
}

void ApiClient::get_json(std::string_view path, std::string_view token, Completion<json> done,
                         std::stop_token stop) const {
    http::Request request{http::Request::Method::Get, base_url_ + "/api/v1" + std::string(path), {bearer(token)}, {}};
    http::start(http_, std::move(request),
                std::make_unique<WholeAnswer<json>>(false, &read_json_answer, executor_, std::move(done)),
                std::move(stop));
}

void ApiClient::login(std::string_view username, std::string_view password, Completion<LoginResponse> done,
                      std::stop_token stop) const {
    // A free-form object: its members leave in sorted key order, "password" first.
    json credentials{{"username", std::string(username)}, {"password", std::string(password)}};
    http::Request request{http::Request::Method::Post,
                          base_url_ + "/api/v1/auth/login",
                          {{"Content-Type", "application/json"}},
                          compact(credentials)};
    http::start(http_, std::move(request),
                std::make_unique<WholeAnswer<LoginResponse>>(true, &read_login_answer, executor_, std::move(done)),
                std::move(stop));
}

void ApiClient::me(std::string_view token, Completion<json> done, std::stop_token stop) const {
    get_json("/auth/me", token, std::move(done), std::move(stop));
}

void ApiClient::list_conversations(std::string_view token, Completion<json> done, std::stop_token stop) const {
    get_json("/conversations", token, std::move(done), std::move(stop));
}

void ApiClient::get_conversation(std::string_view token, std::int64_t id, Completion<json> done,
                                 std::stop_token stop) const {
    get_json("/conversations/" + std::to_string(id), token, std::move(done), std::move(stop));
}

void ApiClient::chat_stream(const ChatRequest& chat, std::string_view token,
                            std::function<void(const sse::SseEvent&)> on_event, Completion<StreamEnd> done,
                            std::stop_token stop, std::shared_ptr<http::FlowGate> gate) const {
    http::Request request{http::Request::Method::Post,
                          base_url_ + "/api/v1/chat",
                          {bearer(token), {"Accept", "text/event-stream"}, {"Content-Type", "application/json"}},
                          write_chat_request(chat)};
    auto reply = std::make_unique<ChatReply>(std::move(on_event), executor_, std::move(done), stop);
    http::start(http_, std::move(request), std::move(reply), std::move(stop), std::move(gate));
}

}  // namespace vantrel::client
