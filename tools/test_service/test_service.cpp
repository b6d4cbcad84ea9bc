#include "test_service.hpp"

#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "vantrel/core/text.hpp"

namespace vantrel::test_service {

using nlohmann::json;

Step write(std::string bytes) { return {Step::Kind::Write, std::move(bytes), {}}; }
Step pause(std::chrono::milliseconds duration) { return {Step::Kind::Pause, {}, duration}; }
// A zero limit makes run_steps wait for a release or for stop with no timeout; with a limit, the
// stream continues once the limit passes.
Step hold(std::chrono::milliseconds limit) { return {Step::Kind::Hold, {}, limit}; }
Step cut() { return {Step::Kind::Cut, {}, {}}; }

// count events of delta_bytes bytes each; a per_second of 0 sends them all without waiting.
Step deltas(std::size_t count, std::size_t delta_bytes, std::size_t per_second) {
    Step step{Step::Kind::Deltas, {}, {}};
    step.count = count;
    step.delta_bytes = delta_bytes;
    step.per_second = per_second;
    return step;
}

// Produces exactly size bytes. The prefix "%05zu " is 6 bytes, and the index wraps at 100000 so
// the prefix always fits the buffer. Each word is 3 UTF-8 bytes, added while a word plus the
// 2-byte ending still fit. For size 50, words take the text from 6 to 48 bytes, and an ending
// brings it to 50. Words start at the delta's index, so consecutive deltas begin differently.
std::string delta_text(std::size_t index, std::size_t size) {
    static constexpr std::string_view words[] = {"流", "式", "回", "复", "的", "一", "段", "文", "字", "，",
                                                 "逐", "步", "显", "示", "在", "对", "话", "里"};
    char prefix[8];
    std::snprintf(prefix, sizeof prefix, "%05zu ", index % 100000);
    std::string text = prefix;
    for (std::size_t n = index; text.size() + 3 + 2 <= size; ++n) text += words[n % std::size(words)];
    while (text.size() + 2 < size) text += ' ';
    // Every 50th delta ends a paragraph and every 10th ends a sentence. substr only cuts text when
    // size is below 8, which reply_from_json refuses.
    text += index % 50 == 49 ? "\n\n" : index % 10 == 9 ? ".\n" : ", ";
    return text.substr(0, size);
}

// A plain reply with the value serialised as its body, no extra headers and no steps.
Reply Reply::json(const nlohmann::json& value, int status) {
    return Reply{status, "application/json", {}, value.dump(), {}, std::nullopt};
}

Reply Reply::detail(int status, std::string_view message) {
    return json(nlohmann::json{{"detail", message}}, status);
}

Reply Reply::raw(int status, std::string body, std::string content_type) {
    return Reply{status, std::move(content_type), {}, std::move(body), {}, std::nullopt};
}

// A streamed reply; send runs the steps under chunked encoding because no content length is set.
Reply Reply::stream(std::vector<Step> steps) {
    return Reply{200, "text/event-stream", {}, {}, std::move(steps), std::nullopt};
}

// Builds a Reply from the form used by /__control/reply. Any missing key or wrong type throws
// json::exception, which is returned as the error text. For example,
// {"steps":[{"deltas":100,"per_second":20}]} gives status 200 and content type text/event-stream,
// with one step of 100 50-byte deltas spread over 5 seconds.
std::expected<Reply, std::string> reply_from_json(const nlohmann::json& value) {
    try {
        Reply reply;
        reply.status = value.value("status", 200);
        if (value.contains("json")) {
            // When both "json" and "body" are given, "json" wins and the content type keeps the
            // Reply default.
            reply.body = value.at("json").dump();
        } else if (value.contains("body")) {
            reply.body = value.at("body").get<std::string>();
            reply.content_type = "text/plain";
        }
        for (const auto& step : value.value("steps", json::array())) {
            // A step's kind is chosen by the first key present in this order, so {"write":…,
            // "cut":true} is a write.
            if (step.contains("write")) reply.steps.push_back(write(step.at("write").get<std::string>()));
            else if (step.contains("pause_ms")) reply.steps.push_back(pause(std::chrono::milliseconds(step.at("pause_ms").get<int>())));
            else if (step.contains("hold_ms")) reply.steps.push_back(hold(std::chrono::milliseconds(step.at("hold_ms").get<int>())));
            else if (step.contains("hold")) reply.steps.push_back(hold());
            else if (step.contains("cut")) reply.steps.push_back(cut());
            else if (step.contains("deltas")) {
                auto delta_bytes = step.value("bytes", std::size_t{50});
                if (delta_bytes < 8) return std::unexpected("a delta needs at least 8 bytes");
                reply.steps.push_back(deltas(step.at("deltas").get<std::size_t>(), delta_bytes,
                                             step.value("per_second", std::size_t{0})));
            }
            else return std::unexpected("unknown step " + step.dump());
        }
        // Any step makes the reply a stream; an explicit "content_type" still overrides both this
        // and text/plain.
        if (!reply.steps.empty()) reply.content_type = "text/event-stream";
        reply.content_type = value.value("content_type", reply.content_type);
        const json headers = value.value("headers", json::object());
        for (const auto& [name, header] : headers.items()) {
            reply.headers.emplace_back(name, header.get<std::string>());
        }
        // A declared length makes send use a fixed-length body, which lets a test end a stream
        // short of that length.
        if (value.contains("content_length")) reply.content_length = value.at("content_length").get<std::size_t>();
        return reply;
    } catch (const json::exception& e) {
        return std::unexpected(e.what());
    }
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    // ASCII case-insensitive lookup that returns the first header with the name, as HTTP header
    // names are matched regardless of case.
    auto found = std::ranges::find_if(headers, [&](const auto& header) { return text::ascii_iequals(header.first, name); });
    if (found == headers.end()) return std::nullopt;
    return found->second;
}

namespace {

// Serves every connection on a thread of its own, so that any number of held streams can be open
// at once (a fixed pool would queue the connections beyond its size). A thread whose connection
// has ended waits for the next one: starting a thread per connection would slow every answer.
// Shutting down waits for the threads, which end once the server stops.
class GrowingPool final : public httplib::TaskQueue {
public:
    // A thread starts only when queued tasks outnumber idle threads. For example, with 2 idle and
    // a queue that has grown to 3, one more thread starts; otherwise one idle thread is woken.
    // Threads are detached, so shutdown counts them through threads_ instead of joining them.
    void enqueue(std::function<void()> fn) override {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(fn));
        if (tasks_.size() > idle_) {
            ++threads_;
            std::thread([this] { work(); }).detach();
        } else {
            ready_.notify_one();
        }
    }
    // Blocks until every worker has drained the queue and returned from its current task, which is
    // why stop() wakes held and pausing streams before stopping the server.
    void shutdown() override {
        std::unique_lock lock(mutex_);
        stopping_ = true;
        ready_.notify_all();
        ended_.wait(lock, [this] { return threads_ == 0; });
    }

private:
    void work() {
        std::unique_lock lock(mutex_);
        while (true) {
            ++idle_;
            // idle_ is counted only while waiting, so enqueue sees how many threads can take a
            // task at once.
            ready_.wait(lock, [this] { return !tasks_.empty() || stopping_; });
            --idle_;
            // A worker leaves only when the queue is empty, so tasks queued before shutdown still
            // run.
            if (tasks_.empty()) break;
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            // Runs unlocked so other connections can be queued and served while this one streams.
            task();
            lock.lock();
        }
        // The last worker to end wakes shutdown.
        if (--threads_ == 0) ended_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable ended_;
    std::deque<std::function<void()>> tasks_;
    std::size_t idle_ = 0;
    std::size_t threads_ = 0;
    bool stopping_ = false;
};

}  // namespace

struct TestService::Impl {
    httplib::Server server;
    // Set by the socket-options callback while binding, so start() can raise its backlog
    // afterwards.
    socket_t listener = -1;  // the listening socket
    std::thread serving;     // runs the server's accept loop
    int port = 0;

    mutable std::mutex mutex;
    std::condition_variable wake;  // pausing and holding streams wait here
    bool stopping = false;
    // Pending releases: each lets one Hold step continue, and a release sent before any stream
    // holds is kept until one does.
    int releases = 0;
    // One per write_counted call, that is, one per Write step and one per delta event; reset()
    // sets it back to zero.
    std::size_t writes = 0;
    // A scripted reply answers its exact method and path in place of api, until reset.
    std::map<std::pair<std::string, std::string>, Reply> replies;  // by method and path
    std::vector<RecordedRequest> requests;
    std::vector<User> users;
    json conversations = json::array();  // {id, title, messages: [{role, content}]}
    std::int64_t next_conversation_id = 1;

    // Counted before sending, so that a client that has seen these bytes also sees the count.
    bool write_counted(std::string_view bytes, httplib::DataSink& sink) {
        {
            std::lock_guard lock(mutex);
            ++writes;
        }
        return sink.write(bytes.data(), bytes.size());
    }

    // Runs the steps on a server thread; false when the body must end unfinished.
    bool run_steps(const std::vector<Step>& steps, httplib::DataSink& sink) {
        for (const auto& step : steps) {
            switch (step.kind) {
            case Step::Kind::Write:
                if (!write_counted(step.bytes, sink)) return false;
                break;
            case Step::Kind::Pause: {
                std::unique_lock lock(mutex);
                // The predicate is true only after stop, so release() does not shorten a pause; a
                // pause otherwise always lasts its full duration.
                if (wake.wait_for(lock, step.duration, [&] { return stopping; })) return false;
                break;
            }
            case Step::Kind::Hold: {
                std::unique_lock lock(mutex);
                auto go_on = [&] { return stopping || releases > 0; };
                // A timed hold that expires without a release simply lets the stream continue.
                if (step.duration.count() > 0) wake.wait_for(lock, step.duration, go_on);
                else wake.wait(lock, go_on);
                if (stopping) return false;
                // A hold that timed out takes no release, so the release stays for a later hold.
                if (releases > 0) --releases;
                break;
            }
            // Returning false leaves the body unfinished, so the client sees the connection end
            // mid-reply.
            case Step::Kind::Cut: return false;
            case Step::Kind::Deltas:
                if (!write_deltas(step, sink)) return false;
                break;
            }
        }
        return true;
    }

    // Each delta is due at a fixed time from the first, so that a slow write does not push the
    // later ones back: the reply takes count / per_second seconds in all.
    bool write_deltas(const Step& step, httplib::DataSink& sink) {
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t n = 0; n < step.count; ++n) {
            if (step.per_second > 0) {
                // Each delta's due time is measured from the start. At 20 per second, delta 0 goes
                // at once, delta 1 after 50 ms and delta 99 after 4.95 s.
                const auto due = start + std::chrono::nanoseconds(n * 1'000'000'000 / step.per_second);
                std::unique_lock lock(mutex);
                if (wake.wait_until(lock, due, [&] { return stopping; })) return false;
            }
            const std::string event =
                "event: delta\ndata: " + json{{"text", delta_text(n, step.delta_bytes)}}.dump() + "\n\n";
            if (!write_counted(event, sink)) return false;
        }
        return true;
    }

    // There are three ways to send: no steps gives the whole body at once, steps with a declared
    // length give a fixed-length body, and any other steps give a chunked stream. The steps are
    // copied into the provider, so the Reply may go out of scope.
    void send(const Reply& reply, httplib::Response& response) {
        response.status = reply.status;
        for (const auto& [name, value] : reply.headers) response.set_header(name, value);
        if (reply.steps.empty()) {
            response.set_content(reply.body, reply.content_type);
        } else if (reply.content_length) {
            // A provider that returns false makes the server close the connection; called a second
            // time, the steps have sent less than the declared length.
            response.set_content_provider(
                *reply.content_length, reply.content_type,
                [this, steps = reply.steps, ran = false](std::size_t, std::size_t, httplib::DataSink& sink) mutable {
                    if (ran) return false;
                    ran = true;
                    return run_steps(steps, sink);
                });
        } else {
            response.set_chunked_content_provider(
                reply.content_type, [this, steps = reply.steps](std::size_t, httplib::DataSink& sink) {
                    if (!run_steps(steps, sink)) return false;  // no terminating chunk
                    sink.done();
                    return true;
                });
        }
    }

    // Matches "Bearer " plus a token exactly and returns the first user with that token; a missing
    // header matches no user.
    const User* bearer_user(const httplib::Request& request) const {
        auto authorization = request.get_header_value("Authorization");
        auto found = std::ranges::find_if(users, [&](const User& user) { return authorization == "Bearer " + user.token; });
        return found == users.end() ? nullptr : &*found;
    }

    // The pointer points into the conversations array and is only used under the lock, before the
    // array next grows.
    json* find_conversation(std::int64_t id) {
        auto found = std::ranges::find_if(conversations, [&](const json& c) { return c.at("id") == id; });
        return found == conversations.end() ? nullptr : &*found;
    }

    // The service's own behaviour; called with the lock held.
    Reply api(const httplib::Request& request) {
        const std::string& path = request.path;
        bool get = request.method == "GET";
        bool post = request.method == "POST";
        if (post && path == "/api/v1/auth/login") {
            // Parsing without exceptions turns malformed JSON into a discarded value, which is not
            // an object and so gets 422.
            auto body = json::parse(request.body, nullptr, false);
            if (!body.is_object()) return Reply::detail(422, "请求格式错误");
            auto found = std::ranges::find_if(users, [&](const User& user) {
                return body.value("username", "") == user.username && body.value("password", "") == user.password;
            });
            if (found == users.end()) return Reply::detail(401, "用户名或密码错误");
            return Reply::json({{"access_token", found->token}, {"user", found->profile}});
        }
        const std::string conversation_prefix = "/api/v1/conversations/";
        bool known = (get && (path == "/api/v1/auth/me" || path == "/api/v1/conversations" ||
                              path.starts_with(conversation_prefix))) ||
                     (post && path == "/api/v1/chat");
        if (!known) return Reply::detail(404, "Not Found");
        const User* user = bearer_user(request);
        if (!user) return Reply::detail(401, "Not authenticated");

        if (path == "/api/v1/auth/me") return Reply::json(user->profile);
        if (path == "/api/v1/conversations") {
            json list = json::array();
            for (const auto& c : conversations) list.push_back({{"id", c.at("id")}, {"title", c.at("title")}});
            return Reply::json(list);
        }
        if (get) {
            // The rest of the path is parsed as JSON. "/api/v1/conversations/1" finds id 1, while
            // "abc", "1.5" or "1x" is not an integer and gets 404.
            auto id = json::parse(path.substr(conversation_prefix.size()), nullptr, false);
            json* conversation = id.is_number_integer() ? find_conversation(id.get<std::int64_t>()) : nullptr;
            if (!conversation) return Reply::detail(404, "Conversation not found");
            return Reply::json(*conversation);
        }
        // Only POST /api/v1/chat gets this far.
        return chat(request);
    }

    // Answers a chat message with an echo: a "meta" event, then one "delta".
    Reply chat(const httplib::Request& request) {
        auto body = json::parse(request.body, nullptr, false);
        if (!body.is_object() || !body.contains("message") || !body.at("message").is_string()) {
            return Reply::detail(422, "请求格式错误");
        }
        std::string message = body.at("message").get<std::string>();
        json* conversation = nullptr;
        if (body.contains("conversation_id") && body.at("conversation_id").is_number_integer()) {
            conversation = find_conversation(body.at("conversation_id").get<std::int64_t>());
            if (!conversation) return Reply::detail(404, "Conversation not found");
        } else {
            conversations.push_back({{"id", next_conversation_id++}, {"title", message}, {"messages", json::array()}});
            conversation = &conversations.back();
        }
        // The answer is the message with a fixed prefix; for a new conversation, the meta event
        // carries the id just assigned.
        std::string answer = "收到：" + message;
        (*conversation)["messages"].push_back({{"role", "user"}, {"content", message}});
        (*conversation)["messages"].push_back({{"role", "assistant"}, {"content", answer}});
        json meta{{"conversation_id", conversation->at("id")}};
        json delta{{"text", answer}};
        return Reply::stream({write("event: meta\ndata: " + meta.dump() + "\n\n"),
                              write("event: delta\ndata: " + delta.dump() + "\n\n")});
    }

    // The /__control/ endpoints; called with the lock held.
    Reply control(const httplib::Request& request) {
        // An empty body counts as an empty object; a missing key then throws and gets 400 below.
        auto body = request.body.empty() ? json::object() : json::parse(request.body, nullptr, false);
        if (body.is_discarded()) return Reply::detail(400, "control body is not JSON");
        const std::string& path = request.path;
        try {
            if (path == "/__control/reply") {
                auto reply = reply_from_json(body.at("reply"));
                if (!reply) return Reply::detail(400, reply.error());
                // This replaces any earlier scripted reply for the same method and path.
                replies[{body.at("method").get<std::string>(), body.at("path").get<std::string>()}] = *reply;
            } else if (path == "/__control/user") {
                users.push_back({body.at("username").get<std::string>(), body.at("password").get<std::string>(),
                                 body.at("token").get<std::string>(), body.value("user", json())});
            } else if (path == "/__control/release") {
                // Notified while the lock is held, so a hold that is about to wait cannot miss the
                // release.
                ++releases;
                wake.notify_all();
            } else if (path == "/__control/reset") {
                clear();
            } else if (path == "/__control/writes") {
                return Reply::json({{"writes", writes}});
            } else if (path == "/__control/requests") {
                json list = json::array();
                for (const auto& r : requests) {
                    list.push_back({{"method", r.method}, {"path", r.path}, {"headers", r.headers}, {"body", r.body}});
                }
                return Reply::json(list);
            } else {
                return Reply::detail(404, "unknown control endpoint");
            }
        } catch (const json::exception& e) {
            return Reply::detail(400, e.what());
        }
        return Reply::json({{"ok", true}});
    }

    // Users, conversations and the stopping flag survive a reset; only scripted replies, recorded
    // requests, pending releases and the write count are cleared.
    void clear() {
        replies.clear();
        requests.clear();
        releases = 0;
        writes = 0;
    }

    void handle(const httplib::Request& request, httplib::Response& response) {
        std::unique_lock lock(mutex);
        Reply reply;
        // Control requests are not recorded, so /__control/requests lists only the traffic under
        // test.
        if (request.path.starts_with("/__control/")) {
            reply = control(request);
        } else {
            RecordedRequest record{request.method, request.path, {}, request.body};
            for (const auto& [name, value] : request.headers) {
                // The server adds the socket's addresses as headers of its own; they were not sent.
                if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") {
                    continue;
                }
                record.headers.emplace_back(name, value);
            }
            requests.push_back(std::move(record));
            auto scripted = replies.find({request.method, request.path});
            // The reply is copied, so a set_reply made while a stream is running does not change
            // that stream.
            reply = scripted != replies.end() ? scripted->second : api(request);
        }
        // Unlocked before sending so that a held or slow stream does not block other requests or
        // the control endpoints that release it.
        lock.unlock();
        send(reply, response);
    }
};

// Seeds one user and one conversation, and routes every GET and POST path through handle.
TestService::TestService() : impl_(std::make_unique<Impl>()) {
    impl_->users.push_back({"alice", "secret", "token-alice",
                            {{"id", 1}, {"username", "alice"}, {"display_name", "Alice"}}});
    impl_->conversations.push_back({{"id", impl_->next_conversation_id++},
                                    {"title", "第一次对话"},
                                    {"messages", json::array({{{"role", "user"}, {"content", "你好"}},
                                                              {{"role", "assistant"}, {"content", "你好！"}}})}});
    auto handler = [this](const httplib::Request& request, httplib::Response& response) {
        impl_->handle(request, response);
    };
    impl_->server.Get(".*", handler);
    impl_->server.Post(".*", handler);
    // Small writes of a stream leave at once instead of waiting for the previous one's ACK.
    impl_->server.set_tcp_nodelay(true);
    // A client that holds a stream while it catches up makes a write wait as long as it holds,
    // as a real service's would; only one that holds for a minute ends the stream.
    impl_->server.set_write_timeout(std::chrono::minutes(1));
    // Replaces the server's fixed-size pool, so that each connection gets a thread of its own.
    impl_->server.new_task_queue = [] { return new GrowingPool; };
    // Remembers the listening socket, whose backlog start() raises.
    impl_->server.set_socket_options([this](socket_t socket) {
        httplib::default_socket_options(socket);
        impl_->listener = socket;
    });
}

TestService::~TestService() { stop(); }

// Returns false if binding fails, in which case no serving thread is started. For port 0,
// bind_to_any_port returns the chosen port, or a negative value on failure.
bool TestService::start(int port) {
    Impl& impl = *impl_;
    if (port == 0) {
        impl.port = impl.server.bind_to_any_port("127.0.0.1");
        if (impl.port < 0) return false;
    } else {
        if (!impl.server.bind_to_port("127.0.0.1", port)) return false;
        impl.port = port;
    }
    // The server listens with a backlog of 5: a thousand connections opened at once would mostly
    // have their first packet dropped and retried a second or more later.
    ::listen(impl.listener, SOMAXCONN);
    // Captures impl by reference; it lives as long as the TestService, whose destructor joins this
    // thread.
    impl.serving = std::thread([&impl] { impl.server.listen_after_bind(); });
    // stop() only reaches a server that has begun its accept loop.
    while (!impl.server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

// stopping is set under the lock so no waiter misses it. Waking the pausing, holding and delta
// streams lets their threads return, so the pool's shutdown inside server.stop can finish. A
// second call, as from the destructor, finds the thread already joined.
void TestService::stop() {
    Impl& impl = *impl_;
    {
        std::lock_guard lock(impl.mutex);
        impl.stopping = true;
    }
    impl.wake.notify_all();
    impl.server.stop();
    if (impl.serving.joinable()) impl.serving.join();
}

// Zero until start() has bound a port.
int TestService::port() const { return impl_->port; }

std::string TestService::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void TestService::add_user(User user) {
    std::lock_guard lock(impl_->mutex);
    impl_->users.push_back(std::move(user));
}

void TestService::set_reply(std::string method, std::string path, Reply reply) {
    std::lock_guard lock(impl_->mutex);
    impl_->replies[{std::move(method), std::move(path)}] = std::move(reply);
}

void TestService::release() {
    {
        std::lock_guard lock(impl_->mutex);
        ++impl_->releases;
    }
    impl_->wake.notify_all();
}

std::size_t TestService::writes() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->writes;
}

// Returns a copy made under the lock, so the caller can read it while requests keep arriving.
std::vector<RecordedRequest> TestService::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

void TestService::reset() {
    std::lock_guard lock(impl_->mutex);
    impl_->clear();
}

}  // namespace vantrel::test_service
