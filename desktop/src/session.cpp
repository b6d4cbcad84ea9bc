/*
 * Keeps each account's session token in the system keychain and mirrors it in a shared in-memory
 * table, so page commands need not block on it. The blocking calls (load, store, delete, require)
 * wait on a promise until the keychain's callback fills it. The asynchronous calls work on a
 * per-account entry under the table's mutex: callbacks queue while a single read is under way, and
 * a write counter lets a later store or delete win over a read or store that finishes after it.
 * Queued callbacks run on the worker pool through fw::spawn, never on the keychain's thread.
 */
#include "vantrel/desktop/session.hpp"

#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "keychain.hpp"
#include "vantrel/fw/runtime.hpp"
#include "vantrel/fw/startup_marks.hpp"

namespace vantrel::desktop {
namespace {

// Starts a keychain call with `start` and waits for its outcome. The keychain's thread would
// wait for itself.
template <class Start>
keychain::Outcome wait_for(Start start) {
    if (keychain::on_keychain_thread()) std::abort();
    std::promise<keychain::Outcome> outcome;
    auto answered = outcome.get_future();
    // The lambda holds `outcome` by reference; that is sound because get() below blocks this frame
    // until set_value has stored the result.
    start([&outcome](keychain::Outcome result) { outcome.set_value(std::move(result)); });
    return answered.get();
}

using Waiting = std::vector<TokenDone>;

// Hands a read's token to those who waited for it, on a worker: the keychain's thread only
// passes outcomes on.
void hand_over(Waiting waiting, std::optional<std::string> token) {
    if (waiting.empty()) return;
    fw::spawn([waiting = std::move(waiting), token = std::move(token)]() mutable {
        for (auto& done : waiting) done(token);
    });
}

// Reads the account's token into memory. `writes` is the entry's count of stores and deletes
// when the read was asked for: if another was asked for since, it decides what memory holds.
void start_read(std::shared_ptr<KnownTokens> tokens, std::string account, std::uint64_t writes) {
    std::string key = account;
    keychain::lookup(std::move(key), [tokens, account = std::move(account), writes](keychain::Outcome outcome) {
        fw::startup_mark("token known");
        Waiting waiting;
        std::optional<std::string> answer;
        {
            std::lock_guard lock(tokens->mutex());
            KnownToken& entry = tokens->value_locked()[account];
            entry.reading = false;
            // A failed read teaches nothing: the next use reads again.
            if (outcome && entry.writes == writes) {
                entry.known = true;
                entry.token = *outcome;
            }
            // Memory wins over this read. Example: the read was asked for at writes 0 and a store
            // since then made it 1 and succeeded; the waiters get the stored token, not the older
            // keychain value. If that store has not finished, known is still false and the read's
            // value is passed on.
            if (entry.known)
                answer = entry.token;
            else if (outcome)
                answer = *outcome;
            // The queue is emptied under the lock, and reading is already false. A with_token
            // arriving after this either finds the token known or starts a fresh read, so none of
            // its callbacks is left waiting.
            waiting = std::exchange(entry.waiting, {});
        }
        hand_over(std::move(waiting), std::move(answer));
    });
}

}  // namespace

std::optional<std::string> load_token(const std::string& account) {
    // Goes straight to the keychain and blocks; it neither reads nor updates the in-memory table.
    auto outcome = wait_for([&](keychain::Done done) { keychain::lookup(account, std::move(done)); });
    if (!outcome) return std::nullopt;
    return std::move(*outcome);
}

std::expected<void, std::string> store_token(const std::string& account, const std::string& token) {
    auto outcome = wait_for([&](keychain::Done done) { keychain::store(account, token, std::move(done)); });
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    return {};
}

void delete_token(const std::string& account) {
    (void)wait_for([&](keychain::Done done) { keychain::clear(account, std::move(done)); });
}

std::expected<std::string, std::string> require_token(const std::string& account) {
    auto token = load_token(account);
    if (!token) return std::unexpected(std::string("UNAUTHORIZED"));
    return std::move(*token);
}

void read_token_into_memory(AppState& state) {
    std::string account = state.server_url.read();
    std::uint64_t writes = 0;
    {
        std::lock_guard lock(state.tokens->mutex());
        KnownToken& entry = state.tokens->value_locked()[account];
        if (entry.reading) return;  // the read under way serves
        entry.reading = true;
        writes = entry.writes;
    }
    // Started outside the lock; the read's callback takes the same mutex.
    start_read(state.tokens, std::move(account), writes);
}

bool has_token(AppState& state, const std::string& account) {
    std::lock_guard lock(state.tokens->mutex());
    const auto& accounts = state.tokens->value_locked();
    auto entry = accounts.find(account);
    // An account that was never read and one known to have no token both answer false.
    return entry != accounts.end() && entry->second.known && entry->second.token.has_value();
}

void with_token(AppState& state, const std::string& account, TokenDone done) {
    std::optional<std::uint64_t> read_with;
    std::optional<std::optional<std::string>> known;
    {
        std::lock_guard lock(state.tokens->mutex());
        KnownToken& entry = state.tokens->value_locked()[account];
        // After forget_session_token the entry is known with no token, so the callback gets
        // nullopt at once and the keychain is not asked.
        if (entry.known) {
            known = entry.token;
        } else {
            entry.waiting.push_back(std::move(done));
            if (!entry.reading) {
                entry.reading = true;
                read_with = entry.writes;
            }
        }
    }
    // The callback runs outside the lock and on the caller's thread, so it may call back into this
    // table; queued callbacks run on a worker instead.
    if (known) return done(std::move(*known));
    if (read_with) start_read(state.tokens, account, *read_with);
}

void with_required_token(AppState& state, const std::string& account, RequiredTokenDone done) {
    with_token(state, account, [done = std::move(done)](std::optional<std::string> token) mutable {
        if (!token) return done(std::unexpected(std::string("UNAUTHORIZED")));
        done(std::move(*token));
    });
}

void store_session_token(AppState& state, const std::string& account, std::string token, StoreDone done) {
    std::uint64_t write = 0;
    {
        std::lock_guard lock(state.tokens->mutex());
        // Example: writes goes from 2 to 3 and the callback records the token only if it is still
        // 3. A forget in between makes it 4, so the forgotten state stands.
        write = ++state.tokens->value_locked()[account].writes;
    }
    std::string key = account;
    std::string secret = token;
    keychain::store(std::move(key), std::move(secret),
                    [tokens = state.tokens, account, token = std::move(token), write,
                     done = std::move(done)](keychain::Outcome outcome) mutable {
                        // A failed store leaves memory as it was; only `done` hears the error.
                        if (outcome) {
                            std::lock_guard lock(tokens->mutex());
                            KnownToken& entry = tokens->value_locked()[account];
                            // A later store or delete, asked for meanwhile, has the last word.
                            if (entry.writes == write) {
                                entry.known = true;
                                entry.token = std::move(token);
                            }
                        }
                        std::expected<void, std::string> stored;
                        if (!outcome) stored = std::unexpected(std::move(outcome.error()));
                        fw::spawn([done = std::move(done), stored = std::move(stored)]() mutable { done(stored); });
                    });
}

void forget_session_token(AppState& state, const std::string& account) {
    {
        std::lock_guard lock(state.tokens->mutex());
        KnownToken& entry = state.tokens->value_locked()[account];
        // Memory changes at once, before the keychain clear has finished and whatever its outcome.
        // Any read or store already under way then finds a different count and records nothing.
        ++entry.writes;
        entry.known = true;
        entry.token.reset();
    }
    keychain::clear(account, [](keychain::Outcome) {});
}

std::expected<ClientAndAccount, std::string> build_api_client(AppState& state) {
    std::string account = state.server_url.read();
    // Reading an answer and the work that follows it run on the worker pool, never on the HTTP
    // loop: an answer may be large.
    auto created = client::ApiClient::create(account, std::nullopt, &fw::spawn);
    if (!created) return std::unexpected(api_error_text(std::move(created.error())));
    return ClientAndAccount{std::move(*created), std::move(account)};
}

std::string api_error_text(client::ApiError error) {
    if (std::holds_alternative<client::ApiError::Unauthorized>(error.kind)) return "UNAUTHORIZED";
    return client::display(error);
}

std::string forget_rejected_token(AppState& state, client::ApiError error) {
    if (std::holds_alternative<client::ApiError::Unauthorized>(error.kind))
        forget_session_token(state, state.server_url.read());
    return api_error_text(std::move(error));
}

std::expected<nlohmann::json, std::string> forget_token_on_unauthorized(
    AppState& state, std::expected<nlohmann::json, client::ApiError> outcome) {
    if (outcome) return std::move(*outcome);
    return std::unexpected(forget_rejected_token(state, std::move(outcome.error())));
}

}  // namespace vantrel::desktop
