#pragma once
// The account and conversation commands: sign in, ask who is signed in, list the conversations
// and open one. Each runs on a worker thread, blocks on its request, and answers a free-form JSON
// value (object keys sorted) or one error text.

#include <cstdint>
#include <string>

#include "commands/result.hpp"
#include "state.hpp"

namespace vantrel::desktop {

// Signs in with the user name trimmed of Unicode white space and the password as given; stores
// the token under the server address of the call's start and answers the reply's `user`.
CommandResult login(AppState& state, const std::string& username, const std::string& password);
// The current user, or null when no token is stored or the server rejects it (then deleted).
CommandResult session(AppState& state);
CommandResult list_conversations(AppState& state);
CommandResult get_conversation(AppState& state, std::int64_t id);

}  // namespace vantrel::desktop
