#include "vantrel/core/http.hpp"

#include <curl/curl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <charconv>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "curl_on_demand.hpp"
#include "vantrel/core/text.hpp"

namespace vantrel::http {

namespace {

// A header value may hold visible characters, spaces and tabs; a CR, LF or NUL would let the
// value end the header early, so such a request is never sent.
bool valid_header_value(std::string_view value) {
    return std::ranges::none_of(value, [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t') || byte == 0x7F;
    });
}

constexpr const char* no_transfer_text = "libcurl could not create a transfer";
constexpr const char* cancelled_text = "request cancelled";
constexpr const char* no_descriptor_text = "no file descriptor is left for a new connection (too many open files)";

Error send_error(std::string_view url, std::string_view cause) {
    return {Error::Kind::Send, "error sending request for url (" + std::string(url) + "): " + std::string(cause)};
}

Error refused_option(std::string_view url, const char* option, CURLcode code) {
    return send_error(url, std::string("libcurl refused ") + option + ": " + curl_easy_strerror(code));
}

// Descriptors that a new connection leaves to the rest of the program: the web engine, the
// keychain's D-Bus calls, GLib's main contexts and files. Some of those end the process when
// they find no descriptor; a connection that cannot have one fails as a request instead.
constexpr rlim_t kReservedDescriptors = 128;

// Whether the socket `fd`, just opened, leaves the reserve free. Descriptors are handed out
// lowest first, so every number below `fd` is taken.
bool leaves_reserve(int fd) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
    return static_cast<rlim_t>(fd) + kReservedDescriptors < limit.rlim_cur;
}

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// The loop sleeps until a socket is ready, libcurl's own timer runs out or it is woken; this
// bound only matters when none of them happens.
constexpr int poll_bound_ms = 60'000;

class Loop;

// Asks the loop to end one transfer; runs on the thread that requested the stop.
struct StopRequest {
    Loop* loop;
    std::uint64_t id;
    void operator()() const;
};

}  // namespace

// The loop's side of a flow gate: the I/O thread pauses a transfer when it finds the gate closed,
// and whoever opens the gate afterwards asks the loop to resume it.
class FlowGateLink {
public:
    // [before the transfer starts] How an open gate reaches the loop.
    static void bind(FlowGate& gate, std::function<void()> resume) { gate.resume_ = std::move(resume); }
    // [I/O thread] True when the gate is closed: it is then held until it opens.
    static bool hold(FlowGate& gate) {
        auto closed = FlowGate::Closed;
        return gate.state_.compare_exchange_strong(closed, FlowGate::Held);
    }
};

void FlowGate::close() {
    auto open = Open;
    state_.compare_exchange_strong(open, Closed);
}

void FlowGate::open() {
    if (state_.exchange(Open) == Held && resume_) resume_();
}

bool FlowGate::closed() const { return state_.load() != Open; }

namespace {

// One request on the loop, from start to end. Everything but the stop callback is touched only
// by the I/O thread once the transfer has been handed over.
struct Transfer {
    std::uint64_t id = 0;
    Request request;  // libcurl reads the URL and the body from here while sending
    std::unique_ptr<Receiver> receiver;
    std::stop_token stop;
    std::shared_ptr<FlowGate> gate;  // may hold the body back
    std::optional<Error> refusal;  // set when the request cannot be sent at all
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    char error_buffer[CURL_ERROR_SIZE] = {};
    bool added = false;  // to the multi handle
    bool https_only = false;

    // The answer so far. Several answers may pass through the header callback (interim 1xx
    // answers, redirects that libcurl follows); only the final one reaches the receiver.
    bool head_done = false;
    Head head;
    bool location_seen = false;
    bool receiver_ended = false;  // the receiver asked to stop reading
    bool no_descriptor = false;   // a connection found no descriptor to spare
    // libcurl is C: no exception may pass through it. One that a callback meets (from the
    // receiver's code, or an allocation) ends the transfer, which then fails with its text.
    bool faulted = false;
    std::string fault_text;

    // Last: destroyed first, so that a stop arriving while the transfer ends finds it whole.
    std::optional<std::stop_callback<StopRequest>> on_stop;

    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer() {
        on_stop.reset();  // waits for a stop request that is running on another thread
        if (easy) curl_easy_cleanup(easy);
        curl_slist_free_all(header_list);
    }

    long response_code() const {
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        return code;
    }

    // The end of an answer's header section: hands the head over when it is the final answer.
    // False when the receiver wants no more.
    bool end_of_head() {
        long code = response_code();
        if (code >= 100 && code < 200) return true;  // interim answer; the real one follows
        // libcurl follows a 3xx answer with a Location header, or fails the transfer when it
        // cannot; either way this is not the answer the caller gets.
        if (code >= 300 && code < 400 && location_seen) return true;
        head_done = true;
        head.status = static_cast<std::uint16_t>(code);
        if (!receiver->head(head)) receiver_ended = true;
        return !receiver_ended;
    }

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
        auto& transfer = *static_cast<Transfer*>(user);
        std::size_t length = size * count;
        if (transfer.head_done) return length;  // trailers after a chunked body
        std::string_view line(data, length);
        if (line.starts_with("HTTP/")) {
            transfer.head.headers.clear();
            transfer.location_seen = false;
            return length;
        }
        line = trim_blanks(line);
        if (line.empty()) return transfer.end_of_head() ? length : 0;
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return length;
        Header header{std::string(trim_blanks(line.substr(0, colon))),
                      std::string(trim_blanks(line.substr(colon + 1)))};
        if (text::ascii_iequals(header.name, "location")) transfer.location_seen = true;
        transfer.head.headers.push_back(std::move(header));
        return length;
    }

    // Returning less than the piece's length makes libcurl end the transfer.
    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
        auto& transfer = *static_cast<Transfer*>(user);
        std::size_t length = size * count;
        if (!transfer.head_done) {
            if (!transfer.end_of_head()) return 0;
            if (!transfer.head_done) return length;  // body of an answer that is not the final one
        }
        // libcurl keeps this piece and hands it over again once the loop resumes the transfer.
        if (transfer.gate && FlowGateLink::hold(*transfer.gate)) return CURL_WRITEFUNC_PAUSE;
        if (!transfer.receiver->body(std::string_view(data, length))) {
            transfer.receiver_ended = true;
            return 0;
        }
        return length;
    }

    void record_fault(const char* what) noexcept {
        faulted = true;
        try {
            fault_text = what;
        } catch (...) {  // no memory for the text: the failure goes without it
        }
    }

    // Runs a header or body callback; an exception ends the transfer (0 is never the length
    // libcurl handed over).
    template <class Callback>
    static std::size_t guarded(void* user, Callback callback) noexcept {
        auto& transfer = *static_cast<Transfer*>(user);
        try {
            return callback();
        } catch (const std::exception& error) {
            transfer.record_fault(error.what());
        } catch (...) {
            transfer.record_fault("unknown exception");
        }
        return 0;
    }
    static std::size_t guarded_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
        return guarded(user, [&] { return on_header(data, size, count, user); });
    }
    static std::size_t guarded_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
        return guarded(user, [&] { return on_body(data, size, count, user); });
    }

    // libcurl opens its connections here: each socket is close-on-exec, so a restarted program
    // holds none of them, and none takes the descriptors the rest of the program needs.
    static curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) noexcept {
        auto& transfer = *static_cast<Transfer*>(user);
        int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
        if (fd >= 0 && !leaves_reserve(fd)) {
            ::close(fd);
            transfer.no_descriptor = true;
            return CURL_SOCKET_BAD;
        }
        if (fd < 0 && (errno == EMFILE || errno == ENFILE)) transfer.no_descriptor = true;
        return fd < 0 ? CURL_SOCKET_BAD : fd;
    }

    // libcurl refuses a scheme outside the allowed protocols, for the first address and for a
    // redirect alike, before it connects to it; the refused address is then the effective one.
    Error not_https_error() const {
        const char* effective = nullptr;
        curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
        std::string refused = effective ? effective : request.url;
        return {Error::Kind::NotHttps, "error sending request for url (" + request.url + "): " +
                                           (refused == request.url ? "not an https address"
                                                                   : "redirected to an address that is not https: " + refused)};
    }

    std::string failure_description(CURLcode result) const {
        if (error_buffer[0] != '\0') return error_buffer;
        return curl_easy_strerror(result);
    }

    // What the receiver's `end` gets for libcurl's result.
    std::expected<void, Error> outcome(CURLcode result) {
        if (faulted) {
            if (!head_done) return std::unexpected(send_error(request.url, "internal error: " + fault_text));
            return std::unexpected(Error{Error::Kind::Receive, "error reading response body: internal error: " + fault_text});
        }
        if (receiver_ended) return {};
        if (result == CURLE_OPERATION_TIMEDOUT) return std::unexpected(Error{Error::Kind::TimedOut, failure_description(result)});
        if (!head_done) {
            if (result == CURLE_UNSUPPORTED_PROTOCOL && https_only) return std::unexpected(not_https_error());
            if (no_descriptor) return std::unexpected(send_error(request.url, no_descriptor_text));
            if (result != CURLE_OK) return std::unexpected(send_error(request.url, failure_description(result)));
            // libcurl ended the transfer on an answer it chose not to follow: that one is final.
            head_done = true;
            head.status = static_cast<std::uint16_t>(response_code());
            if (!receiver->head(head)) return {};
        }
        if (result != CURLE_OK) {
            return std::unexpected(
                Error{Error::Kind::Receive, "error reading response body: " + failure_description(result)});
        }
        return {};
    }
};

// Sets an option of the easy handle in prepare(). libcurl refuses an option it does not know
// or a value outside its range; the request then fails rather than going out without what the
// option promised (the https-only protocols, a time limit).
#define VANTREL_SET_OPTION(option, value)                                              \
    do {                                                                               \
        if (CURLcode code = curl_easy_setopt(easy, option, value); code != CURLE_OK)   \
            return std::unexpected(refused_option(request.url, #option, code));        \
    } while (false)

// Prepares the easy handle; an error when the request cannot be sent.
std::expected<void, Error> prepare(Transfer& transfer, const ClientSettings& settings) {
    const Request& request = transfer.request;
    for (const auto& header : request.headers) {
        if (!valid_header_value(header.value)) {
            return std::unexpected(send_error(request.url, "invalid value for header " + header.name));
        }
    }
    CURL* easy = transfer.easy = curl_easy_init();
    if (!easy) return std::unexpected(Error{Error::Kind::Send, no_transfer_text});
    VANTREL_SET_OPTION(CURLOPT_URL, request.url.c_str());
    VANTREL_SET_OPTION(CURLOPT_ERRORBUFFER, transfer.error_buffer);
    VANTREL_SET_OPTION(CURLOPT_PRIVATE, &transfer);
    transfer.https_only = settings.https_only;
    VANTREL_SET_OPTION(CURLOPT_NOSIGNAL, 1L);
    // A connection of its own for every request: none is shared with another request.
    VANTREL_SET_OPTION(CURLOPT_FRESH_CONNECT, 1L);
    VANTREL_SET_OPTION(CURLOPT_FORBID_REUSE, 1L);
    VANTREL_SET_OPTION(CURLOPT_OPENSOCKETFUNCTION, &Transfer::on_open_socket);
    VANTREL_SET_OPTION(CURLOPT_OPENSOCKETDATA, &transfer);
    VANTREL_SET_OPTION(CURLOPT_USERAGENT, settings.user_agent.c_str());
    const char* protocols = settings.https_only ? "https" : "http,https";
    VANTREL_SET_OPTION(CURLOPT_PROTOCOLS_STR, protocols);
    VANTREL_SET_OPTION(CURLOPT_FOLLOWLOCATION, 1L);
    VANTREL_SET_OPTION(CURLOPT_MAXREDIRS, 10L);
    VANTREL_SET_OPTION(CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    if (settings.ca_file) VANTREL_SET_OPTION(CURLOPT_CAINFO, settings.ca_file->c_str());
    if (settings.idle_timeout) {
        const long seconds = static_cast<long>(settings.idle_timeout->count());
        VANTREL_SET_OPTION(CURLOPT_CONNECTTIMEOUT, seconds);
        // Fewer than idle_floor bytes a second, on average over that time.
        VANTREL_SET_OPTION(CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(settings.idle_floor));
        VANTREL_SET_OPTION(CURLOPT_LOW_SPEED_TIME, seconds);
    }
    if (settings.total_timeout)
        VANTREL_SET_OPTION(CURLOPT_TIMEOUT, static_cast<long>(settings.total_timeout->count()));
    VANTREL_SET_OPTION(CURLOPT_HEADERFUNCTION, &Transfer::guarded_header);
    VANTREL_SET_OPTION(CURLOPT_HEADERDATA, &transfer);
    VANTREL_SET_OPTION(CURLOPT_WRITEFUNCTION, &Transfer::guarded_body);
    VANTREL_SET_OPTION(CURLOPT_WRITEDATA, &transfer);
    if (request.method == Request::Method::Post) {
        VANTREL_SET_OPTION(CURLOPT_POST, 1L);
        VANTREL_SET_OPTION(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        VANTREL_SET_OPTION(CURLOPT_POSTFIELDS, request.body.data());
    }
    std::vector<std::string> lines;
    for (const auto& header : request.headers) {
        // "Name;" is libcurl's way to send a header with an empty value ("Name:" would remove it).
        lines.push_back(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
    }
    // Before a body over 1 MiB libcurl would send "Expect: 100-continue" and then wait up to a
    // second for an interim answer that many servers never send: the body goes out at once.
    if (std::ranges::none_of(request.headers, [](const Header& h) { return text::ascii_iequals(h.name, "expect"); }))
        lines.push_back("Expect:");
    for (const auto& line : lines) {
        curl_slist* list = curl_slist_append(transfer.header_list, line.c_str());
        if (!list) return std::unexpected(Error{Error::Kind::Send, no_transfer_text});
        transfer.header_list = list;
    }
    VANTREL_SET_OPTION(CURLOPT_HTTPHEADER, transfer.header_list);
    return {};
}

#undef VANTREL_SET_OPTION

// The one loop of the process: its I/O thread owns the multi handle and every transfer on it.
// It uses libcurl's socket interface: epoll tells which connections are ready, and only those
// are looked at, so a thousand silent streams cost nothing while another request runs. An
// eventfd wakes the loop for new transfers and stops.
class Loop {
public:
    // Created on first use; its thread runs until the process ends.
    static Loop& shared() {
        static Loop* loop = new Loop;
        return *loop;
    }

    bool ready() const { return thread_started_; }

    // Any thread: hands a transfer to the I/O thread.
    void add(std::unique_ptr<Transfer> transfer) {
        {
            std::lock_guard lock(mutex_);
            incoming_.push_back(std::move(transfer));
        }
        wake();
    }

    // Any thread: asks the I/O thread to end a transfer; one that has ended already is left.
    void stop(std::uint64_t id) {
        {
            std::lock_guard lock(mutex_);
            stops_.push_back(id);
        }
        wake();
    }

    // Any thread: asks the I/O thread to read on in a transfer that a gate held; one that has
    // ended already is left.
    void resume(std::uint64_t id) {
        {
            std::lock_guard lock(mutex_);
            resumes_.push_back(id);
        }
        wake();
    }

    std::uint64_t next_id() { return ++last_id_; }

private:
    using Deadline = std::optional<std::chrono::steady_clock::time_point>;

    // A libcurl that cannot be loaded or set up leaves the loop unready: every request then
    // fails with the client's error, and the program runs on.
    Loop() {
        if (!load_libcurl()) return;
        // libcurl's global set-up must run once before the first handle; it is never undone.
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return;
        multi_ = curl_multi_init();
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        wakeup_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (!multi_ || epoll_ < 0 || wakeup_ < 0) return;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = wakeup_;
        if (epoll_ctl(epoll_, EPOLL_CTL_ADD, wakeup_, &event) != 0) return;
        if (curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Loop::on_socket) != CURLM_OK ||
            curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this) != CURLM_OK ||
            curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Loop::on_timer) != CURLM_OK ||
            curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this) != CURLM_OK)
            return;
        std::thread([this] { run(); }).detach();
        thread_started_ = true;
    }

    void wake() {
        const std::uint64_t one = 1;
        // A failed write (EAGAIN) finds the counter already set: the loop wakes all the same.
        [[maybe_unused]] const auto written = ::write(wakeup_, &one, sizeof one);
    }

    // libcurl tells which events of a socket it waits for. (Nothing here throws.)
    static int on_socket(CURL*, curl_socket_t socket, int what, void* user, void*) noexcept {
        auto& loop = *static_cast<Loop*>(user);
        if (what == CURL_POLL_REMOVE) {
            epoll_ctl(loop.epoll_, EPOLL_CTL_DEL, socket, nullptr);
            return 0;
        }
        epoll_event event{};
        event.events = (what & CURL_POLL_IN ? EPOLLIN : 0u) | (what & CURL_POLL_OUT ? EPOLLOUT : 0u);
        event.data.fd = socket;
        if (epoll_ctl(loop.epoll_, EPOLL_CTL_MOD, socket, &event) != 0 && errno == ENOENT) {
            epoll_ctl(loop.epoll_, EPOLL_CTL_ADD, socket, &event);
        }
        return 0;
    }

    // libcurl asks to be called back after `timeout_ms` (-1: no timer). (Nothing here throws.)
    static int on_timer(CURLM*, long timeout_ms, void* user) noexcept {
        auto& loop = *static_cast<Loop*>(user);
        if (timeout_ms < 0)
            loop.timer_.reset();
        else
            loop.timer_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        return 0;
    }

    int wait_ms() const {
        if (!timer_) return poll_bound_ms;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*timer_ - std::chrono::steady_clock::now());
        return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, poll_bound_ms));
    }

    void run() {
        pthread_setname_np(pthread_self(), "http loop");  // its own, not the program name it inherits
        constexpr int batch = 64;
        epoll_event events[batch];
        while (true) {
            take_requests();
            const int ready = epoll_wait(epoll_, events, batch, wait_ms());
            for (int i = 0; i < ready; ++i) {
                if (events[i].data.fd == wakeup_) {
                    std::uint64_t count = 0;
                    // Resets the counter; nothing to read (EAGAIN) is as good.
                    [[maybe_unused]] const auto got = ::read(wakeup_, &count, sizeof count);
                    continue;
                }
                int flags = 0;
                if (events[i].events & EPOLLIN) flags |= CURL_CSELECT_IN;
                if (events[i].events & EPOLLOUT) flags |= CURL_CSELECT_OUT;
                if (events[i].events & (EPOLLERR | EPOLLHUP)) flags |= CURL_CSELECT_ERR;
                act(events[i].data.fd, flags);
            }
            if (timer_ && *timer_ <= std::chrono::steady_clock::now()) {
                timer_.reset();
                act(CURL_SOCKET_TIMEOUT, 0);
            }
            take_finished();
        }
    }

    void act(curl_socket_t socket, int flags) {
        int running = 0;
        if (CURLMcode code = curl_multi_socket_action(multi_, socket, flags, &running); code != CURLM_OK) {
            fail_all(code);
        }
    }

    void take_finished() {
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
            if (message->msg != CURLMSG_DONE) continue;
            Transfer* transfer = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
            CURLcode result = message->data.result;
            finish(transfer->id, transfer->outcome(result));
        }
    }

    // New transfers join the multi handle (libcurl then sets a timer that starts them); stopped
    // ones end; held ones read on.
    void take_requests() {
        std::vector<std::unique_ptr<Transfer>> incoming;
        std::vector<std::uint64_t> stops;
        std::vector<std::uint64_t> resumes;
        {
            std::lock_guard lock(mutex_);
            incoming.swap(incoming_);
            stops.swap(stops_);
            resumes.swap(resumes_);
        }
        for (auto& transfer : incoming) {
            std::uint64_t id = transfer->id;
            Transfer& added = *(active_[id] = std::move(transfer));
            if (added.stop.stop_requested()) {
                finish(id, std::unexpected(Error{Error::Kind::Cancelled, cancelled_text}));
            } else if (added.refusal) {
                finish(id, std::unexpected(*added.refusal));
            } else if (curl_multi_add_handle(multi_, added.easy) != CURLM_OK) {
                finish(id, std::unexpected(Error{Error::Kind::Send, no_transfer_text}));
            } else {
                added.added = true;
            }
        }
        for (std::uint64_t id : stops) {
            if (active_.contains(id)) finish(id, std::unexpected(Error{Error::Kind::Cancelled, cancelled_text}));
        }
        // libcurl hands the kept piece over from within the call (the gate may hold it again),
        // then sets a timer that reads on.
        for (std::uint64_t id : resumes) {
            auto found = active_.find(id);
            if (found != active_.end() && found->second->added) curl_easy_pause(found->second->easy, CURLPAUSE_CONT);
        }
    }

    // Takes the transfer off the loop, tells its receiver, and frees both. The receiver may
    // start or stop other transfers from `end`: that only queues work for the next turn.
    void finish(std::uint64_t id, std::expected<void, Error> outcome) {
        auto found = active_.find(id);
        std::unique_ptr<Transfer> transfer = std::move(found->second);
        active_.erase(found);
        if (transfer->added) curl_multi_remove_handle(multi_, transfer->easy);
        transfer->receiver->end(std::move(outcome));
    }

    // libcurl's multi interface itself failed (out of memory): every transfer ends with it.
    void fail_all(CURLMcode code) {
        std::vector<std::uint64_t> ids;
        for (const auto& [id, transfer] : active_) ids.push_back(id);
        for (std::uint64_t id : ids) {
            finish(id, std::unexpected(send_error(active_.at(id)->request.url, curl_multi_strerror(code))));
        }
    }

    CURLM* multi_ = nullptr;
    int epoll_ = -1;
    int wakeup_ = -1;
    bool thread_started_ = false;
    std::atomic<std::uint64_t> last_id_ = 0;
    std::mutex mutex_;  // guards the three queues
    std::vector<std::unique_ptr<Transfer>> incoming_;
    std::vector<std::uint64_t> stops_;
    std::vector<std::uint64_t> resumes_;
    // I/O thread only.
    std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> active_;
    Deadline timer_;
};

void StopRequest::operator()() const { loop->stop(id); }

}  // namespace

std::optional<std::string_view> Head::header(std::string_view name) const {
    for (const Header& header : headers)
        if (text::ascii_iequals(header.name, name)) return header.value;
    return std::nullopt;
}

std::optional<std::uint64_t> Head::content_length() const {
    auto value = header("content-length");
    if (!value || value->empty()) return std::nullopt;
    std::uint64_t length = 0;
    auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), length);
    if (error != std::errc() || end != value->data() + value->size()) return std::nullopt;
    return length;
}

void start(const ClientSettings& settings, Request request, std::unique_ptr<Receiver> receiver,
           std::stop_token stop, std::shared_ptr<FlowGate> gate) {
    Loop& loop = Loop::shared();
    if (!loop.ready()) {
        receiver->end(std::unexpected(Error{Error::Kind::Send, "libcurl could not be initialised"}));
        return;
    }
    auto transfer = std::make_unique<Transfer>();
    transfer->id = loop.next_id();
    transfer->request = std::move(request);
    transfer->receiver = std::move(receiver);
    transfer->stop = stop;
    if (gate) FlowGateLink::bind(*gate, [&loop, id = transfer->id] { loop.resume(id); });
    transfer->gate = std::move(gate);
    if (auto prepared = prepare(*transfer, settings); !prepared) transfer->refusal = prepared.error();
    transfer->on_stop.emplace(std::move(stop), StopRequest{&loop, transfer->id});
    loop.add(std::move(transfer));
}

}  // namespace vantrel::http
