#include "http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <functional>
#include <utility>

#include "text.hpp"

namespace vantrel::http {

namespace {

// libcurl's global set-up must run once before the first handle; it is never undone, the
// process keeps using libcurl until it ends.
bool curl_ready() {
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

// A header value may hold visible characters, spaces and tabs; a CR, LF or NUL would let the
// value end the header early, so such a request is never sent.
bool valid_header_value(std::string_view value) {
    return std::ranges::none_of(value, [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t') || byte == 0x7F;
    });
}

constexpr const char* no_transfer_text = "libcurl could not create a transfer";

Error send_error(std::string_view url, std::string_view cause) {
    return {Error::Kind::Send, "error sending request for url (" + std::string(url) + "): " + std::string(cause)};
}

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// Each wait loops on curl_multi_poll, which sleeps until a socket is ready, libcurl's own timer
// runs out or curl_multi_wakeup is called; this bound only matters when none of them happens.
constexpr int poll_bound_ms = 60'000;

const char* const cancelled_text = "request cancelled";

}  // namespace

struct Transfer::State {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    curl_slist* header_list = nullptr;
    char error_buffer[CURL_ERROR_SIZE] = {};
    std::string url;
    std::string body;  // libcurl reads the request body from here while sending

    // The answer so far. Several answers may pass through the header callback (interim 1xx
    // answers, redirects that libcurl follows); only the final one is kept.
    bool head_done = false;
    std::uint16_t status = 0;
    std::vector<Header> headers;
    bool location_seen = false;
    std::string pending;  // body bytes not yet handed out

    bool finished = false;
    CURLcode result = CURLE_OK;
    std::string multi_failure;  // set when libcurl's multi interface itself failed

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
        if (multi && easy) curl_multi_remove_handle(multi, easy);
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
        curl_slist_free_all(header_list);
    }

    long response_code() const {
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        return code;
    }

    void end_of_head() {
        long code = response_code();
        if (code >= 100 && code < 200) return;  // interim answer; the real one follows
        // libcurl follows a 3xx answer with a Location header, or fails the transfer when it
        // cannot; either way this is not the answer the caller gets.
        if (code >= 300 && code < 400 && location_seen) return;
        head_done = true;
        status = static_cast<std::uint16_t>(code);
    }

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
        auto& state = *static_cast<State*>(user);
        std::size_t length = size * count;
        if (state.head_done) return length;  // trailers after a chunked body
        std::string_view line(data, length);
        if (line.starts_with("HTTP/")) {
            state.headers.clear();
            state.location_seen = false;
            return length;
        }
        line = trim_blanks(line);
        if (line.empty()) {
            state.end_of_head();
            return length;
        }
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return length;
        Header header{std::string(trim_blanks(line.substr(0, colon))),
                      std::string(trim_blanks(line.substr(colon + 1)))};
        if (text::ascii_iequals(header.name, "location")) state.location_seen = true;
        state.headers.push_back(std::move(header));
        return length;
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
        auto& state = *static_cast<State*>(user);
        if (!state.head_done) {
            state.end_of_head();
            if (!state.head_done) return size * count;  // body of an answer that is not the final one
        }
        state.pending.append(data, size * count);
        return size * count;
    }

    std::string failure_description() const {
        if (!multi_failure.empty()) return multi_failure;
        if (error_buffer[0] != '\0') return error_buffer;
        return curl_easy_strerror(result);
    }

    Error send_error() const { return http::send_error(url, failure_description()); }

    // libcurl refuses a scheme outside the allowed protocols, for the first address and for a
    // redirect alike, before it connects to it; the refused address is then the effective one.
    Error not_https_error() const {
        const char* effective = nullptr;
        curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
        std::string refused = effective ? effective : url;
        return {Error::Kind::NotHttps, "error sending request for url (" + url + "): " +
                                           (refused == url ? "not an https address"
                                                           : "redirected to an address that is not https: " + refused)};
    }

    // Drives the transfer until `ready` holds or it has finished. A stop request wakes the poll
    // through curl_multi_wakeup, so a silent connection costs no CPU and a stop ends the wait
    // at once.
    std::expected<void, Error> drive(std::stop_token stop, const std::function<bool()>& ready) {
        std::stop_callback wake(stop, [this] { curl_multi_wakeup(multi); });
        while (true) {
            if (stop.stop_requested()) return std::unexpected(Error{Error::Kind::Cancelled, cancelled_text});
            int running = 0;
            if (CURLMcode code = curl_multi_perform(multi, &running); code != CURLM_OK) {
                finish_with(curl_multi_strerror(code));
                return {};
            }
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
                if (message->msg == CURLMSG_DONE) {
                    finished = true;
                    result = message->data.result;
                }
            }
            if (ready() || finished) return {};
            if (CURLMcode code = curl_multi_poll(multi, nullptr, 0, poll_bound_ms, nullptr); code != CURLM_OK) {
                finish_with(curl_multi_strerror(code));
                return {};
            }
        }
    }

    void finish_with(std::string failure) {
        finished = true;
        result = CURLE_FAILED_INIT;
        multi_failure = std::move(failure);
    }
};

Transfer::Transfer(std::unique_ptr<State> state) : state_(std::move(state)) {}
Transfer::Transfer(Transfer&&) noexcept = default;
Transfer& Transfer::operator=(Transfer&&) noexcept = default;
Transfer::~Transfer() = default;

std::uint16_t Transfer::status() const { return state_->status; }
const std::vector<Header>& Transfer::headers() const { return state_->headers; }

std::optional<std::string_view> Transfer::header(std::string_view name) const {
    for (const Header& header : state_->headers)
        if (text::ascii_iequals(header.name, name)) return header.value;
    return std::nullopt;
}

std::expected<Transfer, Error> Transfer::start(const ClientSettings& settings, const Request& request,
                                               std::stop_token stop) {
    auto state = std::make_unique<State>();
    state->url = request.url;
    for (const auto& header : request.headers) {
        if (!valid_header_value(header.value)) {
            return std::unexpected(send_error(request.url, "invalid value for header " + header.name));
        }
    }
    if (!curl_ready()) return std::unexpected(Error{Error::Kind::Send, "libcurl could not be initialised"});
    state->easy = curl_easy_init();
    state->multi = curl_multi_init();
    if (!state->easy || !state->multi) return std::unexpected(Error{Error::Kind::Send, no_transfer_text});
    CURL* easy = state->easy;
    curl_easy_setopt(easy, CURLOPT_URL, state->url.c_str());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, state->error_buffer);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, settings.user_agent.c_str());
    const char* protocols = settings.https_only ? "https" : "http,https";
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    if (settings.ca_file) curl_easy_setopt(easy, CURLOPT_CAINFO, settings.ca_file->c_str());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &State::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, state.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &State::on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, state.get());
    if (request.method == Request::Method::Post) {
        state->body = request.body;
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(state->body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, state->body.data());
    }
    for (const auto& header : request.headers) {
        // "Name;" is libcurl's way to send a header with an empty value ("Name:" would remove it).
        std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
        curl_slist* list = curl_slist_append(state->header_list, line.c_str());
        if (!list) return std::unexpected(Error{Error::Kind::Send, no_transfer_text});
        state->header_list = list;
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, state->header_list);
    if (curl_multi_add_handle(state->multi, easy) != CURLM_OK)
        return std::unexpected(Error{Error::Kind::Send, no_transfer_text});

    State& s = *state;
    if (auto driven = s.drive(stop, [&s] { return s.head_done; }); !driven) return std::unexpected(driven.error());
    if (!s.head_done) {
        if (s.result == CURLE_UNSUPPORTED_PROTOCOL && settings.https_only)
            return std::unexpected(s.not_https_error());
        if (s.result != CURLE_OK) return std::unexpected(s.send_error());
        // libcurl ended the transfer on an answer it chose not to follow: that one is final.
        s.head_done = true;
        s.status = static_cast<std::uint16_t>(s.response_code());
    }
    return Transfer(std::move(state));
}

std::expected<std::optional<std::string>, Error> Transfer::next_chunk(std::stop_token stop) {
    State& s = *state_;
    if (s.pending.empty() && !s.finished) {
        if (auto driven = s.drive(stop, [&s] { return !s.pending.empty(); }); !driven) {
            return std::unexpected(driven.error());
        }
    }
    if (!s.pending.empty()) return std::optional<std::string>(std::exchange(s.pending, {}));
    if (s.result != CURLE_OK) {
        return std::unexpected(Error{Error::Kind::Receive, "error reading response body: " + s.failure_description()});
    }
    return std::optional<std::string>();
}

std::expected<std::string, Error> Transfer::read_all(std::stop_token stop) {
    std::string body;
    while (true) {
        auto chunk = next_chunk(stop);
        if (!chunk) return std::unexpected(chunk.error());
        if (!*chunk) return body;
        body += **chunk;
    }
}

}  // namespace vantrel::http
