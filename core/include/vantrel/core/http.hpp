#pragma once
// A small HTTP client over libcurl's multi interface. Every transfer of the process runs on one
// shared loop: one I/O thread that sleeps until a connection is ready, a timer of libcurl's runs
// out, or a new transfer or a stop arrives. A waiting request therefore holds no thread of its
// own, and the number of threads does not grow with the number of requests. (libcurl may start
// a short-lived thread of its own to resolve a host name.)
//
// Each transfer is one request on a connection of its own. Its answer is handed to a Receiver
// as it arrives (status and headers, then the body piece by piece, then the end), always on the
// I/O thread and one call at a time. A receiver must keep that work short: every other transfer
// waits while it runs. A stop token ends a transfer at once from any thread, also while the
// server sends nothing. An exception that a receiver throws ends its transfer with an error. A flow gate holds one
// transfer while whatever consumes its body falls behind.
//
// What the process may meet: every connection's socket is close-on-exec; a connection that would
// leave the process short of descriptors (near its RLIMIT_NOFILE) is not opened, and its request
// fails with a Send error; an option that libcurl refuses fails the request rather than dropping
// what it promised; when libcurl cannot be loaded, every request fails with the Send error
// "libcurl could not be initialised". No request asks for "Expect: 100-continue" (libcurl would
// then wait a second before a large body).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::http {

struct Header {
    std::string name;
    std::string value;
};

// What a client sets for all its requests; everything else stays at libcurl's defaults
// (no time limits of our own, proxies from the environment, certificate verification on).
struct ClientSettings {
    std::string user_agent;
    // A CA bundle to trust instead of the system's, for tests against a server with a test CA.
    std::optional<std::string> ca_file;
    // Gives up when connecting takes this long, or when fewer than `idle_floor` bytes a second
    // arrive, on average, for this long.
    std::optional<std::chrono::seconds> idle_timeout;
    std::uint32_t idle_floor = 1;  // bytes a second; 1 ends only a request that stalls outright
    // Gives up when the whole request, its answer's body included, takes longer than this.
    std::optional<std::chrono::seconds> total_timeout;
    // Every hop must be https: the address itself and each redirect libcurl follows. A hop to
    // anything else fails the request with Error::Kind::NotHttps.
    bool https_only = false;
};

struct Request {
    enum class Method { Get, Post };
    Method method = Method::Get;
    std::string url;
    std::vector<Header> headers;
    std::string body;  // sent with Post
};

struct Error {
    enum class Kind {
        Send,       // no answer arrived: bad header value, resolution, connection, TLS, redirect
        Receive,    // the answer's body broke off
        Cancelled,  // the stop token fired
        TimedOut,   // the client's idle or whole-request timeout ran out
        NotHttps,   // with ClientSettings::https_only: the address or a redirect was not https
    };
    Kind kind;
    std::string text;  // one line; a Send text names the request's URL
};

// The status and headers of the final answer (redirects that libcurl followed and interim
// answers are left out).
struct Head {
    std::uint16_t status = 0;
    std::vector<Header> headers;  // in arrival order

    // The first header with this name, in any letter case.
    std::optional<std::string_view> header(std::string_view name) const;
    // The Content-Length header as a number; nothing when absent or not a number.
    std::optional<std::uint64_t> content_length() const;
};

// The owner's side of one transfer. Its methods run on the I/O thread, in this order: `head`
// once when an answer arrived, `body` for each piece of it, and `end` exactly once, last. The
// receiver is destroyed on the I/O thread after `end`.
class Receiver {
public:
    virtual ~Receiver() = default;
    // The final answer's status and headers. False ends the transfer here, its body unread.
    virtual bool head(const Head& head) = 0;
    // The next piece of the body. False ends the transfer here.
    virtual bool body(std::string_view bytes) = 0;
    // The transfer is over: success when the body ended or the receiver ended it, otherwise
    // why it failed (no `head` came before a Send error).
    virtual void end(std::expected<void, Error> outcome) = 0;
};

// Back-pressure for one transfer's body. Whoever the receiver hands the body to closes the gate
// when it has fallen behind and opens it once it has caught up. While the gate is closed the
// transfer reads nothing more: the piece being handed over is finished, the next one stays in
// libcurl, the rest in the socket, whose window then makes the server wait. The other transfers
// on the loop go on, and a stop ends a held transfer at once. Safe from any thread; one gate
// serves one transfer.
class FlowGate {
public:
    FlowGate() = default;
    FlowGate(const FlowGate&) = delete;
    FlowGate& operator=(const FlowGate&) = delete;

    void close();
    void open();
    bool closed() const;

private:
    friend class FlowGateLink;
    enum State { Open, Closed, Held };  // Held: closed, and the loop has paused the transfer
    std::atomic<State> state_{Open};
    std::function<void()> resume_;  // set before the transfer starts; asks the loop to read on
};

// Starts the request on the shared loop and returns at once; redirects are followed. A stop
// requested before the loop takes the request up sends nothing; a later one ends the transfer
// within the loop's next turn, and `end` then gets Cancelled. (Should libcurl itself fail to
// start, `end` gets a Send error at once, on the calling thread.) With a gate, the body is read
// only while it is open.
void start(const ClientSettings& settings, Request request, std::unique_ptr<Receiver> receiver,
           std::stop_token stop = {}, std::shared_ptr<FlowGate> gate = nullptr);

}  // namespace vantrel::http
