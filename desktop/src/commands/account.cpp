#include "vantrel/desktop/commands/account.hpp"

#include <utility>
#include <variant>

#include "vantrel/desktop/session.hpp"
#include "vantrel/core/text.hpp"

namespace vantrel::desktop {

namespace {

// A completion that answers the JSON value, or the failure after forgetting a rejected token.
client::Completion<nlohmann::json> answer_forgetting_rejected_token(AppState& state, Answer answer) {
    return [&state, answer = std::move(answer)](std::expected<nlohmann::json, client::ApiError> outcome) mutable {
        answer(forget_token_on_unauthorized(state, std::move(outcome)));
    };
}

}  // namespace

void login(AppState& state, const std::string& username, const std::string& password, Answer answer) {
    auto setup = build_api_client(state);
    if (!setup) return answer(std::unexpected(setup.error()));
    setup->client.login(
        text::trim_white_space(username), password,
        [account = setup->account, answer = std::move(answer)](auto reply) mutable {
            // A failed login, a 401 included, keeps whatever token was stored before.
            if (!reply) return answer(std::unexpected(api_error_text(std::move(reply.error()))));
            // Stored under the address of the call's start, even if the setting changed
            // meanwhile: that is the server that issued the token.
            auto stored = store_token(account, reply->access_token);
            if (!stored) return answer(std::unexpected(stored.error()));
            answer(std::move(reply->user));
        });
}

void session(AppState& state, Answer answer) {
    auto setup = build_api_client(state);
    if (!setup) return answer(std::unexpected(setup.error()));
    auto token = load_token(setup->account);
    if (!token) return answer(nullptr);
    setup->client.me(*token, [account = setup->account, answer = std::move(answer)](auto user) mutable {
        if (user) return answer(std::move(*user));
        // A rejected token means "signed out", an answer and not an error.
        if (std::holds_alternative<client::ApiError::Unauthorized>(user.error().kind)) {
            delete_token(account);
            return answer(nullptr);
        }
        answer(std::unexpected(api_error_text(std::move(user.error()))));
    });
}

void list_conversations(AppState& state, Answer answer) {
    auto setup = build_api_client(state);
    if (!setup) return answer(std::unexpected(setup.error()));
    auto token = require_token(setup->account);
    if (!token) return answer(std::unexpected(token.error()));
    setup->client.list_conversations(*token, answer_forgetting_rejected_token(state, std::move(answer)));
}

void get_conversation(AppState& state, std::int64_t id, Answer answer) {
    auto setup = build_api_client(state);
    if (!setup) return answer(std::unexpected(setup.error()));
    auto token = require_token(setup->account);
    if (!token) return answer(std::unexpected(token.error()));
    setup->client.get_conversation(*token, id, answer_forgetting_rejected_token(state, std::move(answer)));
}

}  // namespace vantrel::desktop
