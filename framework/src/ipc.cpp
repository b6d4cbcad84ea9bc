// Command calls as commands see them: argument reads with their error texts, the resolver that
// answers once, and channels that stream messages back to the calling page.

#include <limits>

#include "channel_delivery.hpp"
#include "ipc_transport.hpp"
#include "vantrel/fw/runtime.hpp"

namespace vantrel::fw {

namespace {

// The single key of the object a page channel turns into in JSON; the channel read refuses any
// object that has other members or whose value here is not an unsigned integer.
constexpr std::string_view channel_marker = "__vantrelChannel";

// Gives the JSON type's name for error texts. Signed and unsigned integers both count as
// "integer", so -3 and 3 get the same word; the default branch covers the types not listed, binary
// values among them.
std::string_view kind_of(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return "boolean";
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned: return "integer";
        case nlohmann::json::value_t::number_float: return "floating point";
        case nlohmann::json::value_t::string: return "string";
        case nlohmann::json::value_t::array: return "array";
        case nlohmann::json::value_t::object: return "object";
        default: return "binary data";
    }
}

// For example, wrong_type("a string", 5) gives "invalid type: expected a string, found integer".
std::string wrong_type(std::string_view expected, const nlohmann::json& found) {
    return "invalid type: expected " + std::string(expected) + ", found " + std::string(kind_of(found));
}

}  // namespace

// Every argument error has this shape: command "open", key "path" and reason "missing required
// key" give "invalid args `path` for command `open`: missing required key".
std::string argument_error_text(std::string_view command, std::string_view key, std::string_view reason) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " +
           std::string(reason);
}

std::string not_found_error_text(std::string_view command) {
    return "command " + std::string(command) + " not found";
}

std::string not_allowed_error_text(std::string_view command) {
    return "command " + std::string(command) + " not allowed";
}

// --- argument reads ---

const nlohmann::json* Invoke::lookup(std::string_view key) const {
    // Arguments that are not an object have no keys at all. A key whose value is JSON null counts
    // as missing, so {"x": null} reads like {}.
    if (!args.is_object()) return nullptr;
    auto found = args.find(key);
    if (found == args.end() || found->is_null()) return nullptr;
    return &*found;
}

std::expected<const nlohmann::json*, std::string> Invoke::require(std::string_view key) const {
    // Non-object arguments, such as a body that failed to parse and became null, get their own
    // reason. That way the error tells a bad body apart from a missing key.
    if (!args.is_object())
        return std::unexpected(argument_error_text(command, key, "the arguments are not a JSON object"));
    const nlohmann::json* value = lookup(key);
    if (value == nullptr) return std::unexpected(argument_error_text(command, key, "missing required key"));
    return value;
}

// The unused pointer parameter only picks the overload by target type; it is never read.
std::expected<std::string, std::string> Invoke::read(std::string_view key, std::string*) const {
    auto value = require(key);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_string()) return std::unexpected(argument_error_text(command, key, wrong_type("a string", **value)));
    return (*value)->get<std::string>();
}

std::expected<std::int64_t, std::string> Invoke::read(std::string_view key, std::int64_t*) const {
    auto value = require(key);
    if (!value) return std::unexpected(value.error());
    const nlohmann::json& number = **value;
    // Unsigned values are checked first, so 2^63 is refused here with its value in the text.
    // Negative integers pass as number_integer. Floats such as 1.0 fail both tests and get the
    // wrong-type error.
    if (number.is_number_unsigned()) {
        // Non-negative integers are stored unsigned; those beyond the signed range are refused.
        auto magnitude = number.get<std::uint64_t>();
        if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::unexpected(argument_error_text(
                command, key, "invalid value: integer `" + std::to_string(magnitude) + "` does not fit in i64"));
        return static_cast<std::int64_t>(magnitude);
    }
    if (number.is_number_integer()) return number.get<std::int64_t>();
    return std::unexpected(argument_error_text(command, key, wrong_type("i64", number)));
}

std::expected<bool, std::string> Invoke::read(std::string_view key, bool*) const {
    auto value = require(key);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_boolean()) return std::unexpected(argument_error_text(command, key, wrong_type("a boolean", **value)));
    return (*value)->get<bool>();
}

// Any JSON type is accepted here, because only the key's presence is checked.
std::expected<nlohmann::json, std::string> Invoke::read(std::string_view key, nlohmann::json*) const {
    auto value = require(key);
    if (!value) return std::unexpected(value.error());
    return **value;
}

// A channel travels as the page object's JSON form: {"__vantrelChannel": <id>}.
std::expected<Channel, std::string> Invoke::read(std::string_view key, Channel*) const {
    // The channel keeps the calling page's peer, so its messages go to the document that made this
    // call.
    auto value = require(key);
    if (!value) return std::unexpected(value.error());
    const nlohmann::json& object = **value;
    if (!object.is_object()) return std::unexpected(argument_error_text(command, key, wrong_type("a channel", object)));
    auto id = object.find(channel_marker);
    if (object.size() != 1 || id == object.end() || !id->is_number_unsigned())
        return std::unexpected(argument_error_text(command, key, "invalid value: not a channel"));
    return Channel(peer, id->get<std::uint64_t>());
}

// --- resolver ---

Resolver::Resolver(std::shared_ptr<PendingCall> call) : call_(std::move(call)) {}

// A resolver dropped before answering still rejects with a text naming the command, so the page's
// call never waits forever. Once answered, call_ is empty and nothing more is sent.
Resolver::~Resolver() {
    if (call_) reject("command " + call_->command + " ended without an answer");
}

// The moved-from resolver is left with no call, so its destructor sends nothing.
Resolver::Resolver(Resolver&& other) noexcept : call_(std::move(other.call_)) {}

// The call held until now is rejected before the other's is taken. The self-check keeps a resolver
// from rejecting its own call.
Resolver& Resolver::operator=(Resolver&& other) noexcept {
    if (this != &other) {
        if (call_) reject("command " + call_->command + " ended without an answer");
        call_ = std::move(other.call_);
    }
    return *this;
}

// Only the first resolve or reject counts, because answer moves call_ out and later calls find it
// empty.
void Resolver::resolve(const nlohmann::json& value) { answer(true, json_text_of(value)); }

void Resolver::resolve(const nlohmann::ordered_json& value) { answer(true, json_text_of(value)); }

// The error text is sent as a JSON string value, so it arrives quoted and escaped, with ok false.
void Resolver::reject(std::string_view error_text) { answer(false, json_text_of(nlohmann::json(error_text))); }

// The call leaves this resolver with the posted answer, so the transport's objects are released
// on the main thread, where WebKit wants them. The messages sent to the page before the answer
// reach it first.
void Resolver::answer(bool ok, std::string json_text) {
    if (!call_) return;
    post_to_main([call = std::move(call_), ok, text = std::move(json_text)]() mutable {
        // A call with no peer has no channel messages that could be ahead of it, so it finishes at
        // once.
        if (!call->peer) return call->finish(ok, text);
        std::shared_ptr<IpcPeer> peer = call->peer;
        after_queued_messages(peer, [call = std::move(call), ok, text = std::move(text)] { call->finish(ok, text); });
    });
}

// --- channels ---

Channel::Channel(std::shared_ptr<IpcPeer> peer, std::uint64_t id) : peer_(std::move(peer)), id_(id) {}

// False when the page is gone or was replaced (alive cleared), or when the text is not JSON. True
// only means the message was queued, not that it was delivered.
bool Channel::send(std::string json_text) const {
    if (!peer_ || !peer_->alive.load()) return false;
    // The message becomes part of a script: only JSON may go in, never arbitrary code.
    if (!nlohmann::json::accept(json_text)) return false;
    queue_channel_message(peer_, id_, std::move(json_text));
    return true;
}

// A channel without a peer has nothing to hold back, so this does nothing.
void Channel::hold_while_behind(const std::shared_ptr<http::FlowGate>& gate) const {
    if (peer_) fw::hold_while_behind(peer_, gate);
}

}  // namespace vantrel::fw
