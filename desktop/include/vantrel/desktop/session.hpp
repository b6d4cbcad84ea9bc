#pragma once
// The login session: one access token per server address in the system keychain (the Secret
// Service), and the two steps that join the service API client to it. The token never reaches
// a log.
//
// No keychain call runs on the main thread or holds any thread: they run one at a time on the
// keychain's own thread, each guarded by two limits (keychain.hpp): 3 s for a Secret Service
// that does not answer, and minutes for a person at the service's unlock prompt.
//
// The program reads each address's token from the keychain once, into AppState::tokens: at
// set-up and after the address changes (read_token_into_memory), or when a command first needs
// it. From then on memory answers, and every store and delete the program makes updates memory
// with it, so `has_token` and the commands never wait for the keychain. A change another
// program makes to the keychain shows after the next address change or start.

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "vantrel/core/client.hpp"
#include "vantrel/desktop/state.hpp"

namespace vantrel::desktop {

// --- the keychain itself, waited for: for tests and tools, never the main thread ---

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

// --- the session as the program knows it: memory first, the keychain behind it ---

using TokenDone = std::move_only_function<void(std::optional<std::string>)>;
using RequiredTokenDone = std::move_only_function<void(std::expected<std::string, std::string>)>;
using StoreDone = std::move_only_function<void(std::expected<void, std::string>)>;

// Reads the token of the current server address into memory; returns at once.
void read_token_into_memory(AppState& state);
// Whether memory holds a token for the account: false also while it is not known yet (not read
// yet, or the keychain could not be read), as a keychain failure reads as no token.
bool has_token(AppState& state, const std::string& account);
// The account's token from memory; when memory does not know it, after reading the keychain,
// which may wait for a person to unlock it. `done` runs once, on this thread when memory knows
// the token, else on a worker.
void with_token(AppState& state, const std::string& account, TokenDone done);
// As with_token; no token answers "UNAUTHORIZED".
void with_required_token(AppState& state, const std::string& account, RequiredTokenDone done);
// Stores the token in the keychain, and in memory once stored; `done` runs on a worker with
// nothing or the store's error text (memory then stays as it was).
void store_session_token(AppState& state, const std::string& account, std::string token, StoreDone done);
// Forgets the account's token in memory at once and deletes it from the keychain in the
// background; a failed deletion is ignored.
void forget_session_token(AppState& state, const std::string& account);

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
