#pragma once
// Command permissions: manifests of permissions, the allowed-command table built from a grant
// of rights, the matchers for page origins (URL patterns) and window labels (globs), and the
// access check the IPC transport runs before any command code.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vantrel/core/url.hpp"

namespace vantrel::fw::acl {

// The application's own manifest. Its commands' keys are their bare names.
inline constexpr std::string_view app_manifest_key = "__app__";

// A pattern in the URL Pattern standard's constructor-string syntax, as far as our grants use
// it: "protocol://hostname[:port][/pathname]", each component literal text with "*" wildcards
// (any run of characters within that component). No port means the default port only; no
// pathname means any path; username, password, search and hash match anything. compile()
// refuses the rest of the syntax (named groups, regular expressions, "{...}" groups,
// modifiers, escapes, a user, search or hash part, relative patterns) so that a pattern never
// means less or more here than it does in the standard.
class UrlPattern {
public:
    static std::expected<UrlPattern, std::string> compile(std::string_view source);
    bool matches(const url::Url& url) const;
    const std::string& source() const { return source_; }

private:
    std::string source_;
    // Canonical component patterns: fixed text as the URL parser writes it, '*' a wildcard.
    std::string protocol_, hostname_, port_, pathname_;
};

// A shell-style glob over window labels: "*" any run, "?" any one character, "[...]" one
// character of a set ("[a-z0-9_]", negated by a leading "!" or "^"; "]" first is literal).
// Labels are ASCII, so a character is a byte.
class GlobPattern {
public:
    static std::expected<GlobPattern, std::string> compile(std::string_view source);
    bool matches(std::string_view text) const;
    const std::string& source() const { return source_; }

private:
    struct Token {
        enum class Kind { Literal, AnyChar, AnyRun, Set };
        Kind kind = Kind::Literal;
        char literal = 0;
        bool negated = false;
        std::vector<std::pair<char, char>> ranges;  // Set: inclusive ranges
        bool accepts(char c) const;
    };
    std::string source_;
    std::vector<Token> tokens_;
};

struct CommandPermission {
    std::string identifier;
    std::vector<std::string> allow;  // command names
    std::vector<std::string> deny;
};

struct PermissionSet {
    std::string identifier = "default";
    std::string description;
    std::vector<std::string> permissions;  // identifiers; "<manifest>:default" names another set
};

struct PermissionManifest {
    std::optional<PermissionSet> default_set;
    std::map<std::string, CommandPermission, std::less<>> permissions;  // keyed by identifier, byte order
};

using PermissionManifestMap = std::map<std::string, PermissionManifest, std::less<>>;

struct CommandGrant {
    enum class Origin { Local, Remote };
    Origin origin = Origin::Local;
    std::optional<UrlPattern> remote;  // Remote only
    std::vector<GlobPattern> window_patterns;
    std::vector<GlobPattern> webview_patterns;
    std::optional<std::uint64_t> scope_id;
};

using CommandTable = std::map<std::string, std::vector<CommandGrant>, std::less<>>;  // byte order

// Who is calling: the page is one of the application's own (served from the embedded files)
// or a remote page with its URL (derived from the request's Origin header, never from
// anything the page says about itself).
struct Caller {
    std::string_view window_label;
    bool local = false;
    const url::Url* remote = nullptr;
};

struct CommandAuthority {
    PermissionManifestMap manifests;
    CommandTable allowed;
    CommandTable denied;

    // Permitted when a grant of the key in `allowed` matches the caller (its origin and one of
    // its window patterns) and none in `denied` does.
    bool permits(std::string_view command_key, const Caller& caller) const;
};

// A grant of rights: windows, origins and the permissions they get. A permission is named
// "<manifest>:<identifier>"; "<manifest>:default" names the manifest's default set.
struct Capability {
    std::vector<std::string> windows;
    bool local = true;
    std::vector<std::string> remote_patterns;
    std::vector<std::string> permissions;
};

// Expands the capability's permissions (default sets recursively) and builds the tables: for
// each permission and each command it allows (denies), one grant per origin (the remote
// patterns in order, then local) is appended to the command's entry in `allowed` (`denied`).
// A command allowed by two permissions has two such groups. The application's commands are
// keyed by their bare names, the platform's as "<manifest key>/<command>". A pattern that does
// not compile or an unknown permission is a broken build: it aborts.
CommandAuthority resolve(PermissionManifestMap manifests, const Capability& capability);

// The framework's own manifests (its page API and its plugins).
PermissionManifestMap platform_manifests();

// Every command has two permissions: "allow-" and "deny-" followed by its name with each "_"
// written "-" ("set_focus": "allow-set-focus", "deny-set-focus").
std::string allow_permission_id(std::string_view command);
void add_command_permissions(PermissionManifest& manifest, std::string_view command);

}  // namespace vantrel::fw::acl
