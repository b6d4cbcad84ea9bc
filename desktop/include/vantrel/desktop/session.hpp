#pragma once
// The login session: one access token per server address in the system keychain (the Secret
// Service), and the two steps that join the service API client to it. Nothing keeps a token in
// memory between calls: every use reads the keychain afresh. The token never reaches a log.
// Each keychain operation gives up after 3 s, so a Secret Service that stopped answering
// cannot hold the window: it then counts as a keychain that cannot be reached.

#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "vantrel/core/client.hpp"
#include "vantrel/desktop/state.hpp"

namespace vantrel::desktop {

// The stored token of the account (a server address); nothing when none is stored, the
// keychain cannot be reached, or the stored secret is not UTF-8 text: callers cannot tell these
// apart and act as if logged out.
std::optional<std::string> load_token(const std::string& account);
// Stores the token unchanged, replacing an earlier one. Fails with "无法访问系统钥匙串：{}" when
// the keychain cannot be reached, "无法写入系统钥匙串：{}" when it refuses the write.
std::expected<void, std::string> store_token(const std::string& account, const std::string& token);
// Deletes the account's token; every failure, a missing entry included, is ignored.
void delete_token(const std::string& account);
// The stored token, or the answer "UNAUTHORIZED".
std::expected<std::string, std::string> require_token(const std::string& account);

// A client for the server address current at the call, and that address as it is stored: the
// keychain account of the call's token. The client's completions run on the worker pool.
struct ClientAndAccount {
    client::ApiClient client;
    std::string account;
};
// Fails with the answer text of the ApiError (an address that does not normalise, or an HTTP
// client that cannot be built); no keychain access takes place then.
std::expected<ClientAndAccount, std::string> build_api_client(AppState& state);

// A command's answer text for a failed service call: "UNAUTHORIZED" for a rejected token (the
// one text pages compare against to return to their login), otherwise the error's display text.
std::string api_error_text(client::ApiError error);

// A failed service call's answer text. A rejected token is deleted under the server address
// current now (which differs from the request's when the address changed while it ran), and
// answers "UNAUTHORIZED"; any other failure answers its api_error_text and keeps the token.
std::string forget_rejected_token(AppState& state, client::ApiError error);

// Passes a JSON answer through; a failure answers forget_rejected_token.
std::expected<nlohmann::json, std::string> forget_token_on_unauthorized(
    AppState& state, std::expected<nlohmann::json, client::ApiError> outcome);

}  // namespace vantrel::desktop
