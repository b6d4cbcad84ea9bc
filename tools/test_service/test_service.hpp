#pragma once
// A stand-in for the chat service on loopback, for tests: the JSON API under /api/v1 with a few
// users and conversations, the chat event stream, answers scripted per route, and a record of
// every request. Tests use it in-process; end-to-end tests run the vantrel-test-service program
// and script it over HTTP through its control endpoints (JSON bodies, never recorded):
//   POST /__control/reply    {"method": "GET", "path": "/api/v1/auth/me", "reply": <reply_from_json form>}
//   POST /__control/user     {"username": …, "password": …, "token": …, "user": <profile>}
//   POST /__control/release  lets one held stream go on
//   POST /__control/reset    forgets replies, recorded requests and counts
//   GET  /__control/requests [{"method", "path", "headers": [[name, value], …], "body"}, …]
//   GET  /__control/writes   {"writes": n}: write steps begun so far (see writes())

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vantrel::test_service {

// One action while a streamed body is written.
struct Step {
    enum class Kind {
        Write,  // send `bytes` as they are
        Pause,  // send nothing for `duration`
        Hold,   // send nothing until release() (or `duration`, when not zero) or stop()
        Cut,    // close the connection with the body unfinished
    };
    Kind kind;
    std::string bytes;
    std::chrono::milliseconds duration{0};
};
Step write(std::string bytes);
Step pause(std::chrono::milliseconds duration);
Step hold(std::chrono::milliseconds limit = std::chrono::milliseconds(0));
Step cut();

struct Reply {
    int status = 200;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;                           // the whole body, unless steps are given
    std::vector<Step> steps;                    // a body written piece by piece, chunked
    std::optional<std::size_t> content_length;  // with steps: declare this length instead of chunking

    static Reply json(const nlohmann::json& value, int status = 200);
    static Reply detail(int status, std::string_view message);  // {"detail": message}
    static Reply raw(int status, std::string body, std::string content_type = "text/html");
    static Reply stream(std::vector<Step> steps);               // text/event-stream
};

// The JSON form the control endpoint takes: "status" (200), then "json" (a value to answer) or
// "body" (text), or "steps" (a stream: {"write": text}, {"pause_ms": n}, {"hold": true},
// {"hold_ms": n}, {"cut": true}), and optionally "content_type", "headers" (an object) and
// "content_length". Example: {"steps":[{"write":"data: x\n\n"},{"hold":true},{"cut":true}]}.
std::expected<Reply, std::string> reply_from_json(const nlohmann::json& value);

struct RecordedRequest {
    std::string method;
    std::string path;  // without the query
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first value of a header, by name in any case.
    std::optional<std::string> header(std::string_view name) const;
};

struct User {
    std::string username;
    std::string password;
    std::string token;
    nlohmann::json profile;  // what login and /auth/me answer as the user
};

class TestService {
public:
    // Starts with the user "alice" (password "secret", token "token-alice") and one conversation.
    TestService();
    ~TestService();
    TestService(const TestService&) = delete;
    TestService& operator=(const TestService&) = delete;

    // Listens on 127.0.0.1; port 0 takes any free port. False when the port cannot be had.
    bool start(int port = 0);
    // Ends held and pausing streams, closes every connection and stops listening.
    void stop();
    int port() const;
    std::string url() const;  // "http://127.0.0.1:PORT"

    void add_user(User user);
    // Every later request with this method and path gets this reply instead of the service's own.
    void set_reply(std::string method, std::string path, Reply reply);
    // Lets one held stream go on.
    void release();
    // Write steps begun so far: a stream's next write cannot have begun while it holds.
    std::size_t writes() const;
    std::vector<RecordedRequest> requests() const;
    // Forgets the scripted replies, the recorded requests and the counts; users stay.
    void reset();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel::test_service
