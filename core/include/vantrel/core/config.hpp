#pragma once
// Rules for the addresses and words a user types or the settings file holds.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vantrel/core/semver.hpp"

namespace vantrel::config {

struct ServerUrlError {
    enum class Kind { Empty, Invalid, UnsupportedScheme };
    Kind kind;
    std::string reason;  // Invalid only
};
std::string display(const ServerUrlError& e);

struct UpdateUrlError {
    enum class Kind { Invalid, HttpsRequired };
    Kind kind;
    std::string reason;  // Invalid only
};
std::string display(const UpdateUrlError& e);

std::expected<std::string, ServerUrlError> normalize_server_url(std::string_view text);
bool is_plain_http_url(std::string_view text);
std::string normalize_web_entry_path(std::string_view text);
std::string normalize_startup_mode(std::string_view text);
std::expected<std::string, UpdateUrlError> validate_update_url(std::string_view text);
std::optional<semver::Version> parse_version_text(std::string_view text);
std::string trim_trailing_slashes(std::string_view text);

}  // namespace vantrel::config
