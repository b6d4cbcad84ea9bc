#pragma once
// The account and conversation commands: sign in, ask who is signed in, list the conversations
// and open one. Each starts its request and returns; the answer, a free-form JSON value (object
// keys sorted) or one error text, goes to `answer` once the request has ended, from a worker.

#include <cstdint>
#include <string>

#include "vantrel/desktop/commands/result.hpp"
#include "vantrel/desktop/state.hpp"

namespace vantrel::desktop {

// Signs in with the user name trimmed of Unicode white space and the password as given; stores
// the token under the server address of the call's start and answers the reply's `user`.
void login(AppState& state, const std::string& username, const std::string& password, Answer answer);
// The current user, or null when no token is stored or the server rejects it (then deleted).
void session(AppState& state, Answer answer);
void list_conversations(AppState& state, Answer answer);
void get_conversation(AppState& state, std::int64_t id, Answer answer);

}  // namespace vantrel::desktop
