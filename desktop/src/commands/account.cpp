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
        [&state, account = setup->account, answer = std::move(answer)](auto reply) mutable {
            // A failed login, a 401 included, keeps whatever token was stored before.
            if (!reply) return answer(std::unexpected(api_error_text(std::move(reply.error()))));
            // Stored under the address of the call's start, even if the setting changed
            // meanwhile: that is the server that issued the token. The answer waits for the
            // keychain, and so for a person at its unlock prompt.
            store_session_token(state, account, std::move(reply->access_token),
                                [user = std::move(reply->user), answer = std::move(answer)](auto stored) mutable {
                                    if (!stored) return answer(std::unexpected(stored.error()));
                                    answer(std::move(user));
                                });
        });
}

void session(AppState& state, Answer answer) {
    auto setup = build_api_client(state);
    if (!setup) return answer(std::unexpected(setup.error()));
    with_token(state, setup->account,
               [&state, client = std::move(setup->client), account = setup->account,
                answer = std::move(answer)](std::optional<std::string> token) mutable {
                   if (!token) return answer(nullptr);
                   client.me(*token, [&state, account = std::move(account), answer = std::move(answer)](auto user) mutable {
                       if (user) return answer(std::move(*user));
                       // A rejected token means "signed out", an answer and not an error.
                       if (std::holds_alternative<client::ApiError::Unauthorized>(user.error().kind)) {
                           forget_session_token(state, account);
                           return answer(nullptr);
                       }
                       answer(std::unexpected(api_error_text(std::move(user.error()))));
                   });
               });
}

void list_conversations(AppState& state, Answer answer) {
    auto setup = build_api_client(state);
    if (!setup) return answer(std::unexpected(setup.error()));
    with_required_token(state, setup->account,
                        [&state, client = std::move(setup->client), answer = std::move(answer)](auto token) mutable {
                            if (!token) return answer(std::unexpected(token.error()));
                            client.list_conversations(*token, answer_forgetting_rejected_token(state, std::move(answer)));
                        });
}

void get_conversation(AppState& state, std::int64_t id, Answer answer) {
    auto setup = build_api_client(state);
    if (!setup) return answer(std::unexpected(setup.error()));
    with_required_token(state, setup->account,
                        [&state, client = std::move(setup->client), id, answer = std::move(answer)](auto token) mutable {
                            if (!token) return answer(std::unexpected(token.error()));
                            client.get_conversation(*token, id,
                                                    answer_forgetting_rejected_token(state, std::move(answer)));
                        });
}

}  // namespace vantrel::desktop
