#include "commands/account.hpp"

#include <utility>
#include <variant>

#include "session.hpp"
#include "text.hpp"

namespace vantrel::desktop {

CommandResult login(AppState& state, const std::string& username, const std::string& password) {
    auto setup = build_api_client(state);
    if (!setup) return std::unexpected(setup.error());
    auto reply = setup->client.login(text::trim_white_space(username), password);
    // A failed login, a 401 included, keeps whatever token was stored before.
    if (!reply) return std::unexpected(api_error_text(std::move(reply.error())));
    // Stored under the address of the call's start, even if the setting changed meanwhile:
    // that is the server that issued the token.
    auto stored = store_token(setup->account, reply->access_token);
    if (!stored) return std::unexpected(stored.error());
    return std::move(reply->user);
}

CommandResult session(AppState& state) {
    auto setup = build_api_client(state);
    if (!setup) return std::unexpected(setup.error());
    auto token = load_token(setup->account);
    if (!token) return nullptr;
    auto user = setup->client.me(*token);
    if (user) return std::move(*user);
    // A rejected token means "signed out", an answer and not an error.
    if (std::holds_alternative<client::ApiError::Unauthorized>(user.error().kind)) {
        delete_token(setup->account);
        return nullptr;
    }
    return std::unexpected(api_error_text(std::move(user.error())));
}

CommandResult list_conversations(AppState& state) {
    auto setup = build_api_client(state);
    if (!setup) return std::unexpected(setup.error());
    auto token = require_token(setup->account);
    if (!token) return std::unexpected(token.error());
    return forget_token_on_unauthorized(state, setup->client.list_conversations(*token));
}

CommandResult get_conversation(AppState& state, std::int64_t id) {
    auto setup = build_api_client(state);
    if (!setup) return std::unexpected(setup.error());
    auto token = require_token(setup->account);
    if (!token) return std::unexpected(token.error());
    return forget_token_on_unauthorized(state, setup->client.get_conversation(*token, id));
}

}  // namespace vantrel::desktop
