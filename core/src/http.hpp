#pragma once
// A small HTTP client over libcurl's multi interface. One Transfer is one request on a connection
// of its own; its answer is read in the order it arrives (status and headers, then the body piece
// by piece), and every wait can be abandoned at once from another thread through a stop token,
// also while the server sends nothing.

#include <cstdint>
#include <expected>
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
        Cancelled,  // the stop token fired during a wait
        NotHttps,   // with ClientSettings::https_only: the address or a redirect was not https
    };
    Kind kind;
    std::string text;  // one line; a Send text names the request's URL
};

class Transfer {
public:
    // Sends the request and waits until the status and headers of the final answer have arrived
    // (redirects are followed). A stop requested before the call sends nothing.
    static std::expected<Transfer, Error> start(const ClientSettings& settings, const Request& request,
                                                std::stop_token stop);

    Transfer(Transfer&&) noexcept;
    Transfer& operator=(Transfer&&) noexcept;
    ~Transfer();  // abandons whatever is still in flight and closes the connection

    std::uint16_t status() const;
    const std::vector<Header>& headers() const;  // of the final answer, in arrival order
    // The first header of the final answer with this name, in any letter case.
    std::optional<std::string_view> header(std::string_view name) const;

    // Waits for the next body bytes; nothing once the body has ended normally.
    std::expected<std::optional<std::string>, Error> next_chunk(std::stop_token stop);
    // Waits for the rest of the body.
    std::expected<std::string, Error> read_all(std::stop_token stop);

private:
    struct State;
    explicit Transfer(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace vantrel::http
