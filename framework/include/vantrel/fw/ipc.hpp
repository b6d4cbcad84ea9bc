#pragma once
// One command call from a page: its name, JSON arguments, calling window, and the resolver
// that answers it once. Also the page-created channels that stream messages back.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace vantrel::http {
class FlowGate;
}

namespace vantrel::fw {

class AppHandle;
struct IpcPeer;      // the page a call came from (one document in one web view)
struct PendingCall;  // the transport's side of one call: how its answer leaves

// Answers a call once (later answers are ignored); safe from any thread (the answer is posted
// to the main thread). A resolver dropped without answering answers the page with an error, so
// no promise hangs.
class Resolver {
public:
    explicit Resolver(std::shared_ptr<PendingCall> call);
    ~Resolver();
    Resolver(Resolver&&) noexcept;
    Resolver& operator=(Resolver&&) noexcept;

    void resolve(const nlohmann::json& value);          // free-form value, keys sorted
    void resolve(const nlohmann::ordered_json& value);  // record, fields in order
    void reject(std::string_view error_text);           // the page receives it as a JSON string

private:
    void answer(bool ok, std::string json_text);
    std::shared_ptr<PendingCall> call_;
};

// A page-created channel passed as a command argument. `send` posts the message to the main
// thread, which delivers messages to the page in the order they were sent. Safe from any thread.
class Channel {
public:
    Channel(std::shared_ptr<IpcPeer> peer, std::uint64_t id);
    // Sends one message, which must be JSON text; false (nothing sent) when the text is not JSON,
    // or the page that created the channel is gone: its web view was destroyed or has started
    // loading another page since.
    bool send(std::string json_text) const;
    // Back-pressure for the transfer that feeds this channel: while the page has fallen behind
    // (more of its messages wait than the high-water mark allows), closes `gate` until they
    // have drained or the page is gone. Call it after each send; safe from any thread.
    void hold_while_behind(const std::shared_ptr<http::FlowGate>& gate) const;

private:
    std::shared_ptr<IpcPeer> peer_;
    std::uint64_t id_;
};

struct Invoke;

// Framework argument errors name the key and the command:
// "invalid args `url` for command `set_server_url`: missing required key".
std::string argument_error_text(std::string_view command, std::string_view key, std::string_view reason);
std::string not_found_error_text(std::string_view command);
std::string not_allowed_error_text(std::string_view command);

struct Invoke {
    std::string command;  // the command key: "logout", "fw.windows/minimize", ...
    nlohmann::json args;  // an object; anything else fails every argument read
    std::string window_label;
    std::shared_ptr<IpcPeer> peer;
    Resolver resolver;

    // Reads a required argument: std::string, std::int64_t, bool, nlohmann::json or Channel.
    // Missing or null keys, and values of another form, give the argument error text.
    template <class T>
    std::expected<T, std::string> arg(std::string_view key) const;
    // Reads an optional argument: missing and null are both absent.
    template <class T>
    std::expected<std::optional<T>, std::string> optional_arg(std::string_view key) const;
    // Reads a required argument with a reader of the caller's (for records): the reader gets the
    // value and answers the record or a reason text.
    template <class Reader>
    auto arg_with(std::string_view key, Reader&& reader) const
        -> std::expected<typename std::invoke_result_t<Reader, const nlohmann::json&>::value_type,
                         std::string>;

private:
    const nlohmann::json* lookup(std::string_view key) const;  // null when missing or null
    // The value of a required key; a missing key, a null, or arguments that are not an object
    // give the argument error text.
    std::expected<const nlohmann::json*, std::string> require(std::string_view key) const;
    std::expected<std::string, std::string> read(std::string_view key, std::string*) const;
    std::expected<std::int64_t, std::string> read(std::string_view key, std::int64_t*) const;
    std::expected<bool, std::string> read(std::string_view key, bool*) const;
    std::expected<nlohmann::json, std::string> read(std::string_view key, nlohmann::json*) const;
    std::expected<Channel, std::string> read(std::string_view key, Channel*) const;
};

template <class T>
std::expected<T, std::string> Invoke::arg(std::string_view key) const {
    return read(key, static_cast<T*>(nullptr));
}

template <class T>
std::expected<std::optional<T>, std::string> Invoke::optional_arg(std::string_view key) const {
    if (args.is_object() && lookup(key) == nullptr) return std::optional<T>{};
    auto value = read(key, static_cast<T*>(nullptr));
    if (!value) return std::unexpected(value.error());
    return std::optional<T>{std::move(*value)};
}

template <class Reader>
auto Invoke::arg_with(std::string_view key, Reader&& reader) const
    -> std::expected<typename std::invoke_result_t<Reader, const nlohmann::json&>::value_type,
                     std::string> {
    auto value = require(key);
    if (!value) return std::unexpected(value.error());
    auto record = reader(**value);
    if (!record) return std::unexpected(argument_error_text(command, key, record.error()));
    return std::move(*record);
}

}  // namespace vantrel::fw
