#pragma once
// The Secret Service client under the session's keychain operations. Every call runs on one
// thread of its own, which nothing else uses, through libsecret's asynchronous calls: no caller
// ever waits on the Secret Service, and a call the service never answers is abandoned rather
// than waited for. Calls run one at a time, in the order they were made, so a later store or
// delete of an account always wins over an earlier one.
//
// Two limits guard a call. The service must answer within kNoAnswerLimit; when it answers with
// a prompt (to unlock a locked keyring, or to create the first one), the person at the prompt
// has kPromptLimit, after which the service is again held to kNoAnswerLimit.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace vantrel::desktop::keychain {

// How long the Secret Service may leave a call unanswered before it counts as unreachable.
inline constexpr std::chrono::seconds kNoAnswerLimit{3};
// How long a prompt of the Secret Service may wait for the person it asks.
inline constexpr std::chrono::minutes kPromptLimit{5};

// A call's outcome: for a lookup the token, or none when nothing (or no text) is stored; for a
// store or a delete an empty value. A failure is the answer text: "无法访问系统钥匙串：{}" when
// the keychain cannot be reached or did not answer in time, "无法写入系统钥匙串：{}" when it
// refused to store (a dismissed prompt included).
using Outcome = std::expected<std::optional<std::string>, std::string>;
// Called once per call, on the keychain's thread: it must only hand the outcome on.
using Done = std::move_only_function<void(Outcome)>;

// The account's token. A lookup of a locked entry asks the service to unlock it.
void lookup(std::string account, Done done);
// Stores the token unchanged as the account's secret, replacing an earlier one.
void store(std::string account, std::string token, Done done);
// Deletes the account's entry; a missing entry is no failure.
void clear(std::string account, Done done);

// True on the keychain's own thread, which must never wait for a call's outcome.
bool on_keychain_thread();

}  // namespace vantrel::desktop::keychain
