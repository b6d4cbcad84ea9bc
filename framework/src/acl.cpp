#include "vantrel/fw/acl.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "vantrel/core/text.hpp"

namespace vantrel::fw::acl {
namespace {

// ---- wildcard text ------------------------------------------------------------------

// Matches text against a component pattern in which every '*' stands for any run of
// characters (canonical fixed text never contains '*'). Backtracks to the last '*' only,
// which is enough because every other pattern character consumes exactly one character.
bool wildcard_match(std::string_view pattern, std::string_view text) {
    std::size_t p = 0, t = 0;
    std::size_t star = std::string_view::npos, star_text = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            star_text = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++star_text;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// Rebuilds a component pattern with every fixed run of text between the '*'s passed through
// `canonical` (the standard canonicalises each fixed run on its own, exactly so).
template <typename Canonicalize>
std::expected<std::string, std::string> canonicalize_parts(std::string_view pattern, Canonicalize canonical) {
    std::string out;
    std::size_t start = 0;
    while (true) {
        const std::size_t star = pattern.find('*', start);
        const std::string_view part = pattern.substr(start, star == std::string_view::npos ? star : star - start);
        if (!part.empty()) {
            auto fixed = canonical(part);
            if (!fixed) return std::unexpected(fixed.error());
            out += *fixed;
        }
        if (star == std::string_view::npos) return out;
        out += '*';
        start = star + 1;
    }
}

// ---- URL pattern components ---------------------------------------------------------

// Characters that carry pattern syntax we do not implement: escapes, regular expressions,
// groups, modifiers, IPv6 brackets, and the user, search and hash parts. Control characters
// are refused too: the URL parser would drop some of them and encode others.
constexpr std::string_view kUnsupported = "\\(){}+?#@[]";

std::expected<std::string, std::string> canonical_protocol(std::string_view pattern) {
    std::string out;
    for (const char c : pattern) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == '*';
        if (!ok) return std::unexpected("invalid protocol \"" + std::string(pattern) + "\"");
        out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    }
    if (out.empty() || (out[0] != '*' && !(out[0] >= 'a' && out[0] <= 'z')))
        return std::unexpected("invalid protocol \"" + std::string(pattern) + "\"");
    return out;
}

// A whole host goes through the URL parser (so "0x7f.1" becomes "127.0.0.1" as it does in
// the URLs we match); the fixed runs of a wildcard host are only fragments of a name, so
// they get the domain mapping alone (lower case, IDNA) and never an IPv4 rewrite.
std::expected<std::string, std::string> canonical_hostname(std::string_view pattern) {
    if (pattern.empty()) return std::string();
    if (pattern.find('*') == std::string_view::npos) {
        auto url = url::parse("http://" + std::string(pattern) + "/");
        if (!url) return std::unexpected("invalid hostname \"" + std::string(pattern) + "\": " + url.error());
        return *url->host();
    }
    return canonicalize_parts(pattern, [&](std::string_view part) -> std::expected<std::string, std::string> {
        auto ascii = url::domain_to_ascii(part);
        if (!ascii) return std::unexpected("invalid hostname \"" + std::string(pattern) + "\": " + ascii.error());
        return *ascii;
    });
}

// A literal port under a literal protocol loses the protocol's default port, as the URL
// parser drops it from the URLs we match.
std::expected<std::string, std::string> canonical_port(std::string_view pattern, std::string_view protocol) {
    auto invalid = [&] { return std::unexpected("invalid port \"" + std::string(pattern) + "\""); };
    auto number = [&](std::string_view part) -> std::expected<std::string, std::string> {
        unsigned value = 0;
        const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
        if (error != std::errc() || end != part.data() + part.size() || value > 65535) return invalid();
        return std::to_string(value);
    };
    if (pattern.find('*') != std::string_view::npos || protocol.find('*') != std::string_view::npos)
        return canonicalize_parts(pattern, number);
    if (pattern.empty()) return std::string();
    auto digits = number(pattern);
    if (!digits) return digits;
    auto url = url::parse(std::string(protocol) + "://h:" + *digits + "/");
    if (!url) return invalid();
    return url->port() ? std::to_string(*url->port()) : std::string();
}

bool is_dot_segment(std::string_view piece) {
    const std::string lower = text::ascii_lower(piece);
    return lower == "." || lower == ".." || lower == "%2e" || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// Fixed path text is percent-encoded by the URL parser itself, so pattern and URL agree
// byte for byte. Dot segments would be folded away by that parser and change what the
// pattern says; they are refused instead.
std::expected<std::string, std::string> canonical_pathname(std::string_view pattern) {
    return canonicalize_parts(pattern, [&](std::string_view part) -> std::expected<std::string, std::string> {
        for (std::size_t start = 0;;) {
            const std::size_t slash = part.find('/', start);
            if (is_dot_segment(part.substr(start, slash == std::string_view::npos ? slash : slash - start)))
                return std::unexpected("unsupported dot segment in pathname \"" + std::string(pattern) + "\"");
            if (slash == std::string_view::npos) break;
            start = slash + 1;
        }
        // A run that does not start a segment gets a placeholder segment in front, so the
        // parser treats it as path text, and loses it again afterwards.
        const bool rooted = part.front() == '/';
        auto url = url::parse("http://h" + std::string(rooted ? "" : "/-") + std::string(part));
        if (!url) return std::unexpected("invalid pathname \"" + std::string(pattern) + "\": " + url.error());
        return rooted ? url->path() : url->path().substr(2);
    });
}

// A broken compiled-in table is a broken build, not an error to handle: it unwinds like any
// other broken invariant, so the context thread's guard ends start-up with exit code 101.
[[noreturn]] void broken_tables(const std::string& what) {
    throw std::logic_error("broken command permission tables: " + what);
}

}  // namespace

// ---- UrlPattern ---------------------------------------------------------------------

std::expected<UrlPattern, std::string> UrlPattern::compile(std::string_view source) {
    const auto refuse = [&](std::string_view why) {
        return std::unexpected("URL pattern \"" + std::string(source) + "\": " + std::string(why));
    };
    for (const char c : source) {
        if (kUnsupported.find(c) != std::string_view::npos || static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return refuse("unsupported syntax '" + std::string(1, c) + "'");
    }
    if (source.find("**") != std::string_view::npos) return refuse("unsupported syntax \"**\"");
    const std::size_t scheme_end = source.find("://");
    if (scheme_end == std::string_view::npos) return refuse("needs a protocol and a host (\"scheme://host/path\")");

    const std::string_view protocol = source.substr(0, scheme_end);
    const std::string_view rest = source.substr(scheme_end + 3);
    const std::size_t path_start = rest.find('/');
    const std::string_view authority = rest.substr(0, path_start);
    const std::size_t colon = authority.find(':');
    const std::string_view hostname = authority.substr(0, colon);
    const std::string_view port = colon == std::string_view::npos ? std::string_view() : authority.substr(colon + 1);
    if (port.find(':') != std::string_view::npos || protocol.find(':') != std::string_view::npos)
        return refuse("unsupported syntax ':' (named groups)");

    UrlPattern pattern;
    pattern.source_ = std::string(source);
    auto canonical = canonical_protocol(protocol);
    if (!canonical) return refuse(canonical.error());
    pattern.protocol_ = std::move(*canonical);
    canonical = canonical_hostname(hostname);
    if (!canonical) return refuse(canonical.error());
    pattern.hostname_ = std::move(*canonical);
    canonical = canonical_port(port, pattern.protocol_);
    if (!canonical) return refuse(canonical.error());
    pattern.port_ = std::move(*canonical);
    if (path_start == std::string_view::npos) {
        pattern.pathname_ = "*";  // no pathname given: any path
    } else {
        const std::string_view pathname = rest.substr(path_start);
        if (pathname.find(':') != std::string_view::npos) return refuse("unsupported syntax ':' (named groups)");
        canonical = canonical_pathname(pathname);
        if (!canonical) return refuse(canonical.error());
        pattern.pathname_ = std::move(*canonical);
    }
    return pattern;
}

bool UrlPattern::matches(const url::Url& url) const {
    const std::string port = url.port() ? std::to_string(*url.port()) : std::string();
    return wildcard_match(protocol_, url.scheme()) && wildcard_match(hostname_, url.host().value_or("")) &&
           wildcard_match(port_, port) && wildcard_match(pathname_, url.path());
}

// ---- GlobPattern --------------------------------------------------------------------

bool GlobPattern::Token::accepts(char c) const {
    switch (kind) {
        case Kind::Literal: return c == literal;
        case Kind::AnyChar: return true;
        case Kind::AnyRun: return false;  // handled by the matcher
        case Kind::Set: {
            const bool in = std::any_of(ranges.begin(), ranges.end(),
                                        [c](const auto& range) { return c >= range.first && c <= range.second; });
            return in != negated;
        }
    }
    return false;
}

std::expected<GlobPattern, std::string> GlobPattern::compile(std::string_view source) {
    const auto refuse = [&](std::string_view why) {
        return std::unexpected("glob \"" + std::string(source) + "\": " + std::string(why));
    };
    GlobPattern glob;
    glob.source_ = std::string(source);
    for (std::size_t i = 0; i < source.size(); ++i) {
        Token token;
        const char c = source[i];
        if (c == '*') {
            token.kind = Token::Kind::AnyRun;
        } else if (c == '?') {
            token.kind = Token::Kind::AnyChar;
        } else if (c == '[') {
            token.kind = Token::Kind::Set;
            std::size_t j = i + 1;
            if (j < source.size() && (source[j] == '!' || source[j] == '^')) {
                token.negated = true;
                ++j;
            }
            const std::size_t first = j;
            // "]" right after the opening (or its negation) is a member, not the end.
            while (j < source.size() && (source[j] != ']' || j == first)) {
                char low = source[j], high = low;
                if (j + 2 < source.size() && source[j + 1] == '-' && source[j + 2] != ']') {
                    high = source[j + 2];
                    if (high < low) return refuse("reversed range");
                    j += 2;
                }
                token.ranges.emplace_back(low, high);
                ++j;
            }
            if (j >= source.size()) return refuse("unterminated \"[\"");
            i = j;
        } else {
            token.literal = c;
        }
        glob.tokens_.push_back(std::move(token));
    }
    return glob;
}

bool GlobPattern::matches(std::string_view text) const {
    std::size_t p = 0, t = 0;
    std::size_t star = tokens_.size(), star_text = 0;
    while (t < text.size()) {
        if (p < tokens_.size() && tokens_[p].kind == Token::Kind::AnyRun) {
            star = p++;
            star_text = t;
        } else if (p < tokens_.size() && tokens_[p].accepts(text[t])) {
            ++p;
            ++t;
        } else if (star != tokens_.size()) {
            p = star + 1;
            t = ++star_text;
        } else {
            return false;
        }
    }
    while (p < tokens_.size() && tokens_[p].kind == Token::Kind::AnyRun) ++p;
    return p == tokens_.size();
}

// ---- access check -------------------------------------------------------------------

namespace {

bool grant_matches(const CommandGrant& grant, const Caller& caller) {
    const bool origin = grant.origin == CommandGrant::Origin::Local
                            ? caller.local
                            : caller.remote != nullptr && grant.remote && grant.remote->matches(*caller.remote);
    return origin && std::any_of(grant.window_patterns.begin(), grant.window_patterns.end(),
                                 [&](const GlobPattern& glob) { return glob.matches(caller.window_label); });
}

bool any_grant_matches(const CommandTable& table, std::string_view command_key, const Caller& caller) {
    const auto entry = table.find(command_key);
    return entry != table.end() && std::any_of(entry->second.begin(), entry->second.end(),
                                               [&](const CommandGrant& grant) { return grant_matches(grant, caller); });
}

}  // namespace

bool CommandAuthority::permits(std::string_view command_key, const Caller& caller) const {
    // A matching denial wins over any grant.
    return !any_grant_matches(denied, command_key, caller) && any_grant_matches(allowed, command_key, caller);
}

// ---- resolution ---------------------------------------------------------------------

namespace {

// The command key of a platform command: manifest key and command name.
std::string platform_command_key(std::string_view manifest, std::string_view command) {
    return std::string(manifest) + "/" + std::string(command);
}

struct ResolvedPermission {
    std::string_view manifest;
    const CommandPermission* permission;
};

// Default sets name permissions of their own manifest by identifier and other sets as
// "<manifest>:default"; they nest only a few levels, so a deep chain is a cycle.
void expand(const PermissionManifestMap& manifests, std::string_view name, std::string_view within, int depth,
            std::vector<ResolvedPermission>& out) {
    if (depth > 8) broken_tables("default sets refer to each other in a cycle at \"" + std::string(name) + "\"");
    const std::size_t colon = name.find(':');
    if (colon == std::string_view::npos && within.empty())
        broken_tables("permission \"" + std::string(name) + "\" names no manifest");
    const std::string_view manifest_key = colon == std::string_view::npos ? within : name.substr(0, colon);
    const std::string_view identifier = colon == std::string_view::npos ? name : name.substr(colon + 1);
    const auto manifest = manifests.find(manifest_key);
    if (manifest == manifests.end()) broken_tables("unknown manifest in \"" + std::string(name) + "\"");
    if (identifier == "default") {
        if (!manifest->second.default_set)
            broken_tables("manifest of \"" + std::string(name) + "\" has no default set");
        for (const std::string& member : manifest->second.default_set->permissions)
            expand(manifests, member, manifest->first, depth + 1, out);
        return;
    }
    const auto permission = manifest->second.permissions.find(identifier);
    if (permission == manifest->second.permissions.end())
        broken_tables("unknown permission \"" + std::string(manifest_key) + ":" + std::string(identifier) + "\"");
    out.push_back({manifest->first, &permission->second});
}

}  // namespace

CommandAuthority resolve(PermissionManifestMap manifests, const Capability& capability) {
    // Every pattern is compiled once here; the grants hold copies of the compiled form.
    std::vector<GlobPattern> windows;
    for (const std::string& source : capability.windows) {
        auto glob = GlobPattern::compile(source);
        if (!glob) broken_tables(glob.error());
        windows.push_back(std::move(*glob));
    }
    std::vector<CommandGrant> group;  // one grant per origin: the remote patterns in order, then local
    for (const std::string& source : capability.remote_patterns) {
        auto pattern = UrlPattern::compile(source);
        if (!pattern) broken_tables(pattern.error());
        group.push_back({CommandGrant::Origin::Remote, std::move(*pattern), windows, {}, std::nullopt});
    }
    if (capability.local) group.push_back({CommandGrant::Origin::Local, std::nullopt, windows, {}, std::nullopt});

    std::vector<ResolvedPermission> granted;
    for (const std::string& name : capability.permissions) expand(manifests, name, {}, 0, granted);

    CommandAuthority authority;
    const auto add = [&](CommandTable& table, std::string_view manifest, const std::string& command) {
        auto& grants = table[manifest == app_manifest_key ? command : platform_command_key(manifest, command)];
        grants.insert(grants.end(), group.begin(), group.end());
    };
    for (const auto& [manifest, permission] : granted) {
        for (const std::string& command : permission->allow) add(authority.allowed, manifest, command);
        for (const std::string& command : permission->deny) add(authority.denied, manifest, command);
    }
    authority.manifests = std::move(manifests);
    return authority;
}

}  // namespace vantrel::fw::acl
