// The command dispatcher. Synchronous commands read their arguments, run and answer on the main
// thread before the handler returns; the asynchronous ones (they wait on the network) move the
// whole call into a task, which reads the arguments and starts the command on a worker thread.
// The command's request then waits on the HTTP loop, holding no thread, and the command answers
// from a worker once it has ended.
// Arguments are read in the command's table order, so the first missing or ill-typed one is the
// one the page hears about, and nothing of the body runs.

#include "vantrel/desktop/dispatch.hpp"

#include <cstdint>
#include <cstdlib>
#include <expected>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "vantrel/core/client.hpp"
#include "vantrel/desktop/commands/account.hpp"
#include "vantrel/desktop/commands/chat.hpp"
#include "vantrel/desktop/commands/settings.hpp"
#include "vantrel/desktop/setup.hpp"
#include "vantrel/desktop/state.hpp"
#include "vantrel/desktop/updates.hpp"

namespace vantrel::desktop {

namespace {

constexpr std::pair<std::string_view, Command> kCommands[] = {
    {"login", Command::login},
    {"logout", Command::logout},
    {"session", Command::session},
    {"list_conversations", Command::list_conversations},
    {"get_conversation", Command::get_conversation},
    {"chat_send", Command::chat_send},
    {"chat_cancel", Command::chat_cancel},
    {"get_settings", Command::get_settings},
    {"set_server_url", Command::set_server_url},
    {"set_startup_mode", Command::set_startup_mode},
    {"set_web_entry_path", Command::set_web_entry_path},
    {"set_shell_theme", Command::set_shell_theme},
    {"set_update_config", Command::set_update_config},
    {"open_web_app", Command::open_web_app},
    {"open_shell", Command::open_shell},
    {"navigate_web_path", Command::navigate_web_path},
    {"desktop_sync_session", Command::desktop_sync_session},
    {"desktop_clear_session", Command::desktop_clear_session},
    {"get_desktop_bridge_info", Command::get_desktop_bridge_info},
    {"check_update", Command::check_update},
    {"install_update", Command::install_update},
};

// The shortest ("login") and longest ("get_desktop_bridge_info") names.
constexpr std::size_t kShortestName = 5;
constexpr std::size_t kLongestName = 23;

bool runs_as_task(Command command) {
    switch (command) {
        case Command::login:
        case Command::session:
        case Command::list_conversations:
        case Command::get_conversation:
        case Command::chat_send: return true;
        default: return false;
    }
}

// [worker] Starts an asynchronous command: reads its arguments (a failure answers at once) and
// starts its body, which answers through `answer` when its request has ended.
void start_task(Command command, fw::AppHandle app, const fw::Invoke& call, Answer answer) {
    switch (command) {
        case Command::login: {
            auto username = call.arg<std::string>("username");
            if (!username) return answer(std::unexpected(username.error()));
            auto password = call.arg<std::string>("password");
            if (!password) return answer(std::unexpected(password.error()));
            return login(*state_of(app), *username, *password, std::move(answer));
        }
        case Command::session: return session(*state_of(app), std::move(answer));
        case Command::list_conversations: return list_conversations(*state_of(app), std::move(answer));
        case Command::get_conversation: {
            auto id = call.arg<std::int64_t>("id");
            if (!id) return answer(std::unexpected(id.error()));
            return get_conversation(*state_of(app), *id, std::move(answer));
        }
        case Command::chat_send: {
            auto request = call.arg_with("req", client::read_chat_request);
            if (!request) return answer(std::unexpected(request.error()));
            auto on_event = call.arg<fw::Channel>("onEvent");
            if (!on_event) return answer(std::unexpected(on_event.error()));
            return chat_send(*state_of(app), std::move(*request), std::move(*on_event), std::move(answer));
        }
        default: std::abort();  // only the commands of runs_as_task come here
    }
}

// [main] The synchronous commands.
CommandResult run_now(Command command, fw::AppHandle app, const fw::Invoke& call) {
    switch (command) {
        case Command::logout: return logout(*state_of(app));
        case Command::chat_cancel: return chat_cancel(*state_of(app));
        case Command::get_settings: return get_settings(*state_of(app));
        case Command::set_server_url: {
            auto url = call.arg<std::string>("url");
            if (!url) return std::unexpected(url.error());
            return set_server_url(*state_of(app), *url);
        }
        case Command::set_startup_mode: {
            auto mode = call.arg<std::string>("mode");
            if (!mode) return std::unexpected(mode.error());
            return set_startup_mode(*state_of(app), *mode);
        }
        case Command::set_web_entry_path: {
            auto path = call.arg<std::string>("path");
            if (!path) return std::unexpected(path.error());
            return set_web_entry_path(*state_of(app), *path);
        }
        case Command::set_shell_theme: {
            auto theme = call.arg<std::string>("theme");
            if (!theme) return std::unexpected(theme.error());
            return set_shell_theme(*state_of(app), *theme);
        }
        case Command::set_update_config: {
            auto url = call.optional_arg<std::string>("url");
            if (!url) return std::unexpected(url.error());
            auto enabled = call.optional_arg<bool>("enabled");
            if (!enabled) return std::unexpected(enabled.error());
            return set_update_config(*state_of(app), *url, *enabled);
        }
        case Command::open_web_app: return open_web_app(app, *state_of(app));
        case Command::open_shell: return open_shell(app);
        case Command::navigate_web_path: {
            auto path = call.arg<std::string>("path");
            if (!path) return std::unexpected(path.error());
            return navigate_web_path(app, *state_of(app), *path);
        }
        case Command::desktop_clear_session: return desktop_clear_session(*state_of(app));
        case Command::get_desktop_bridge_info: return get_desktop_bridge_info(*state_of(app));
        default: std::abort();  // the commands that answer later never come here
    }
}

// Every failure reaches the page as a JSON string.
template <class Json>
void answer(fw::Resolver& resolver, const std::expected<Json, std::string>& result) {
    if (result)
        resolver.resolve(*result);
    else
        resolver.reject(result.error());
}

// [worker] Starts an update command, whose answer is a record with its keys in field order. A
// successful install restarts the program and never answers.
void start_update_task(Command command, fw::AppHandle app, const fw::Invoke& call, UpdateAnswer answer) {
    if (command == Command::check_update) return check_update(app, *state_of(app), std::move(answer));
    auto on_event = call.arg<fw::Channel>("onEvent");
    if (!on_event) return answer(std::unexpected(on_event.error()));
    install_update(app, *state_of(app), std::move(*on_event), std::move(answer));
}

}  // namespace

std::optional<Command> find_command(std::string_view name) {
    if (name.size() < kShortestName || name.size() > kLongestName) return std::nullopt;
    for (const auto& [known, command] : kCommands)
        if (known == name) return command;
    return std::nullopt;
}

bool invoke_handler(fw::AppHandle app, fw::Invoke&& call) {
    // An unknown name leaves the call with the framework, which answers its not-found error.
    std::optional<Command> command = find_command(call.command);
    if (!command) return false;

    if (*command == Command::check_update || *command == Command::install_update) {
        app.spawn([command = *command, app, call = std::move(call)]() mutable {
            UpdateAnswer done = [resolver = std::move(call.resolver)](auto result) mutable { answer(resolver, result); };
            start_update_task(command, app, call, std::move(done));
        });
    } else if (*command == Command::desktop_sync_session) {
        // Read and started on the main thread like the other session commands; it answers once
        // the keychain has stored the token, from a worker. The page may also send `user` (any
        // JSON, or nothing); it is accepted and unused, and no value of it can fail a read, so
        // it is not read at all.
        auto token = call.arg<std::string>("token");
        if (!token) {
            call.resolver.reject(token.error());
            return true;
        }
        desktop_sync_session(*state_of(app), *token, [resolver = std::move(call.resolver)](CommandResult result) mutable {
            answer(resolver, result);
        });
    } else if (runs_as_task(*command)) {
        app.spawn([command = *command, app, call = std::move(call)]() mutable {
            Answer done = [resolver = std::move(call.resolver)](CommandResult result) mutable {
                answer(resolver, result);
            };
            start_task(command, app, call, std::move(done));
        });
    } else {
        answer(call.resolver, run_now(*command, app, call));
    }
    return true;
}

}  // namespace vantrel::desktop
