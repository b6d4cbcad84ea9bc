#include "vantrel/core/config.hpp"

#include "vantrel/core/text.hpp"
#include "vantrel/core/url.hpp"

namespace vantrel::config {

namespace {

bool has_credentials(const url::Url& u) { return !u.username().empty() || !u.password().empty(); }

ServerUrlError server_invalid(std::string reason) {
    return {ServerUrlError::Kind::Invalid, std::move(reason)};
}

UpdateUrlError update_invalid(std::string reason) {
    return {UpdateUrlError::Kind::Invalid, std::move(reason)};
}

}  // namespace

std::string display(const ServerUrlError& e) {
    switch (e.kind) {
        case ServerUrlError::Kind::Empty:
            return "服务器地址不能为空";
        case ServerUrlError::Kind::Invalid:
            return "服务器地址无效：" + e.reason;
        case ServerUrlError::Kind::UnsupportedScheme:
            return "仅支持 http/https 协议";
    }
    return {};
}

std::string display(const UpdateUrlError& e) {
    switch (e.kind) {
        case UpdateUrlError::Kind::Invalid:
            return "更新地址无效：" + e.reason;
        case UpdateUrlError::Kind::HttpsRequired:
            return "更新地址必须使用 https（更新包验签之外，还要保证清单传输安全）";
    }
    return {};
}

std::string trim_trailing_slashes(std::string_view text) {
    while (text.ends_with('/')) text.remove_suffix(1);
    return std::string(text);
}

// The checks run in this order and the first failure wins, so the user always hears about
// the most basic problem of the address first.
std::expected<std::string, ServerUrlError> normalize_server_url(std::string_view text) {
    const auto trimmed = text::trim_white_space(text);
    if (trimmed.empty()) return std::unexpected(ServerUrlError{ServerUrlError::Kind::Empty, {}});

    // A bare "host[:port][/path]" is taken as https; anything with "://" keeps what it says.
    const std::string input =
        trimmed.find("://") != std::string_view::npos ? std::string(trimmed)
                                                       : "https://" + std::string(trimmed);

    const auto parsed = url::parse(input);
    if (!parsed) return std::unexpected(server_invalid(parsed.error()));
    const url::Url& u = *parsed;

    if (u.scheme() != "http" && u.scheme() != "https") {
        return std::unexpected(ServerUrlError{ServerUrlError::Kind::UnsupportedScheme, {}});
    }
    if (!u.host()) return std::unexpected(server_invalid("缺少主机名"));
    if (has_credentials(u)) return std::unexpected(server_invalid("地址中不允许包含账号密码"));
    if (u.query() || u.fragment()) {
        return std::unexpected(server_invalid("地址中不应包含查询参数或锚点"));
    }

    // Users paste the API address as often as the site address; both give the same base,
    // in front of which every request puts "/api/v1". Only one suffix goes, byte-exact.
    std::string path = trim_trailing_slashes(u.path());
    if (path.ends_with("/api/v1")) {
        path.resize(path.size() - 7);
    } else if (path.ends_with("/api")) {
        path.resize(path.size() - 4);
    }

    std::string result = u.scheme() + "://" + *u.host();
    if (u.port()) result += ':' + std::to_string(*u.port());
    return result + path;
}

bool is_plain_http_url(std::string_view text) {
    return text::ascii_lower(text::trim_white_space(text)).starts_with("http://");
}

std::string normalize_web_entry_path(std::string_view text) {
    const auto trimmed = text::trim_white_space(text);
    if (trimmed.empty()) return "/home";
    if (trimmed.starts_with('/')) return std::string(trimmed);
    return '/' + std::string(trimmed);
}

std::string normalize_startup_mode(std::string_view text) {
    const auto mode = text::ascii_lower(text::trim_white_space(text));
    if (mode == "hub" || mode == "shell") return "hub";
    if (mode == "classic" || mode == "chat") return "classic";
    return "web";
}

// Update manifests decide what code gets installed, so the address must be https and is never
// completed with a guessed scheme.
std::expected<std::string, UpdateUrlError> validate_update_url(std::string_view text) {
    const auto trimmed = text::trim_white_space(text);
    if (trimmed.empty()) return std::unexpected(update_invalid("不能为空"));

    const auto parsed = url::parse(trimmed);
    if (!parsed) return std::unexpected(update_invalid(parsed.error()));
    const url::Url& u = *parsed;

    if (u.scheme() != "https") {
        return std::unexpected(UpdateUrlError{UpdateUrlError::Kind::HttpsRequired, {}});
    }
    if (!u.host()) return std::unexpected(update_invalid("缺少主机名"));
    if (has_credentials(u)) return std::unexpected(update_invalid("地址中不允许包含账号密码"));
    if (u.fragment()) return std::unexpected(update_invalid("地址中不应包含锚点"));
    return u.serialize();
}

// Release manifests and tags often write "v1.2.3"; only lower-case "v" is accepted as that prefix.
std::optional<semver::Version> parse_version_text(std::string_view text) {
    auto trimmed = text::trim_white_space(text);
    while (trimmed.starts_with('v')) trimmed.remove_prefix(1);
    return semver::parse(trimmed);
}

}  // namespace vantrel::config
