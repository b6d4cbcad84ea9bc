#pragma once
// WHATWG URL Standard: the basic URL parser with an optional base, serialisation and
// the component accessors the rest of the program needs.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::url {

class Url {
public:
    // Scheme without the trailing ':' ("https").
    const std::string& scheme() const { return scheme_; }
    const std::string& username() const { return username_; }
    const std::string& password() const { return password_; }
    // Serialised host (domain, "[v6]", IPv4 dotted, opaque host, or "" for the empty host);
    // nullopt when the URL has no host at all.
    const std::optional<std::string>& host() const { return host_; }
    // The URL's own port; nullopt when absent or equal to the scheme's default.
    std::optional<std::uint16_t> port() const { return port_; }
    // Serialised path ("/a/b", or the opaque path text).
    const std::string& path() const { return path_; }
    bool has_opaque_path() const { return opaque_path_; }
    // Query and fragment without '?' / '#'; nullopt when absent, "" when present but empty.
    const std::optional<std::string>& query() const { return query_; }
    const std::optional<std::string>& fragment() const { return fragment_; }
    bool is_special() const;
    // The full serialisation (href).
    std::string serialize(bool exclude_fragment = false) const;
    // The ASCII serialisation of the origin ("null" for opaque origins).
    std::string origin() const;

private:
    friend class Parser;
    std::string scheme_;
    std::string username_;
    std::string password_;
    std::optional<std::string> host_;
    std::optional<std::uint16_t> port_;
    // A list path is kept in its serialised form: every segment preceded by '/'. Segments
    // never contain '/', so the list and the text are the same information, and a path
    // costs one string instead of one per segment.
    std::string path_;
    bool opaque_path_ = false;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

// Failure descriptions are short English phrases: "empty host", "invalid international
// domain name", "invalid port number", "invalid IPv4 address", "invalid IPv6 address",
// "invalid domain character", "relative URL without a base",
// "URLs more than 4 GB are not supported".
std::expected<Url, std::string> parse(std::string_view input, const Url* base = nullptr);

// IDNA domain-to-ASCII as the URL Standard uses it (beStrict = false). The input is
// UTF-8; the result is the lower-case ASCII form of the domain.
std::expected<std::string, std::string> domain_to_ascii(std::string_view domain);

}  // namespace vantrel::url
