#include "vantrel/desktop/settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <set>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vantrel/fw/files.hpp"
#include "vantrel/fw/os_error.hpp"
#include "vantrel/core/json_text.hpp"
#include "or_null.hpp"
#include "vantrel/core/text.hpp"

namespace vantrel::desktop {

namespace {

using nlohmann::json;

// File order: the key order of the object form and the element order of the array form.
constexpr std::array<std::string_view, 6> keys = {"server_url",   "update_url",     "update_enabled",
                                                  "startup_mode", "web_entry_path", "shell_theme"};

bool is_setting_key(std::string_view key) {
    for (std::string_view known : keys)
        if (key == known) return true;
    return false;
}

// Null reads as absent; any other value must be the field's type.
bool read_text(const json& value, std::optional<std::string>& field) {
    if (value.is_null()) return true;
    if (!value.is_string()) return false;
    field = value.get<std::string>();
    return true;
}

bool read_bool(const json& value, std::optional<bool>& field) {
    if (value.is_null()) return true;
    if (!value.is_boolean()) return false;
    field = value.get<bool>();
    return true;
}

bool read_field(std::size_t index, const json& value, Persisted& out) {
    switch (index) {
        case 0: return read_text(value, out.server_url);
        case 1: return read_text(value, out.update_url);
        case 2: return read_bool(value, out.update_enabled);
        case 3: return read_text(value, out.startup_mode);
        case 4: return read_text(value, out.web_entry_path);
        default: return read_text(value, out.shell_theme);
    }
}

std::optional<Persisted> read_record(const json& document) {
    Persisted record;
    if (document.is_array()) {
        if (document.size() != keys.size()) return std::nullopt;
        for (std::size_t i = 0; i < keys.size(); ++i)
            if (!read_field(i, document[i], record)) return std::nullopt;
        return record;
    }
    if (!document.is_object()) return std::nullopt;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        auto member = document.find(std::string(keys[i]));
        if (member != document.end() && !read_field(i, *member, record)) return std::nullopt;
    }
    return record;
}

// The file's bytes; nothing when it cannot be opened or read (a folder included).
std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string bytes;
    char buffer[4096];
    ssize_t count;
    while ((count = ::read(fd, buffer, sizeof buffer)) != 0) {
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) break;
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(fd);
    if (count < 0) return std::nullopt;
    return bytes;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// JSON's number grammar: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?, any magnitude.
bool is_number_token(std::string_view token) {
    std::size_t i = 0;
    auto digits = [&] {
        const std::size_t start = i;
        while (i < token.size() && is_digit(token[i])) ++i;
        return i > start;
    };
    if (i < token.size() && token[i] == '-') ++i;
    if (i < token.size() && token[i] == '0')
        ++i;
    else if (!digits())
        return false;
    if (i < token.size() && token[i] == '.' && (++i, !digits())) return false;
    if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
        ++i;
        if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
        if (!digits()) return false;
    }
    return i == token.size();
}

// JSON's string grammar, quotes included, with any \u escape (unpaired surrogates too).
bool is_string_token(std::string_view token) {
    if (token.size() < 2 || token.front() != '"' || token.back() != '"' || !text::is_valid_utf8(token)) return false;
    for (std::size_t i = 1; i + 1 < token.size(); ++i) {
        const auto c = static_cast<unsigned char>(token[i]);
        if (c < 0x20 || c == '"') return false;
        if (c != '\\') continue;
        const char escaped = token[++i];
        if (escaped == 'u') {
            if (i + 4 >= token.size()) return false;
            for (std::size_t k = 1; k <= 4; ++k)
                if (!std::isxdigit(static_cast<unsigned char>(token[i + k]))) return false;
            i += 4;
        } else if (std::string_view("\"\\/bfnrt").find(escaped) == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

// Where the string token that starts at `start` (a quotation mark) ends; nothing when it is not
// closed.
std::optional<std::size_t> string_end(std::string_view text, std::size_t start) {
    for (std::size_t i = start + 1; i < text.size(); ++i) {
        if (text[i] == '\\')
            ++i;
        else if (text[i] == '"')
            return i + 1;
    }
    return std::nullopt;
}

// Members with other keys are skipped whatever their value, but the JSON reader refuses two
// kinds of values that JSON allows: numbers beyond the range of a double and strings with an
// unpaired surrogate escape. So before reading, every well-formed number and string inside such
// a member, its key included, is replaced by one of the same kind ("0", ""). That keeps the
// text's grammar as it was (malformed text stays malformed) and leaves the settings members as
// they are.
std::string blank_skipped_members(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    int depth = 0;
    bool in_object = false;  // the top-level value is an object
    bool expect_key = false, skipping = false;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        std::size_t length = 1;
        std::string_view blank;  // what replaces the token when it is blanked
        if (c == '"') {
            const auto end = string_end(text, i);
            length = end.value_or(text.size()) - i;
            const std::string_view token = text.substr(i, length);
            if (depth == 1 && in_object && expect_key) {
                auto key = json_text::read(token);
                skipping = !key || !key->is_string() || !is_setting_key(key->get_ref<const std::string&>());
                expect_key = false;
            }
            if (skipping && end && is_string_token(token)) blank = R"("")";
        } else if (c == '-' || is_digit(c)) {
            length = std::min(text.find_first_not_of("0123456789+-.eE", i), text.size()) - i;
            if (skipping && is_number_token(text.substr(i, length))) blank = "0";
        } else if (c == '{' || c == '[') {
            if (++depth == 1) in_object = expect_key = c == '{';
        } else if (c == '}' || c == ']') {
            --depth;
        } else if (c == ',' && depth == 1) {
            expect_key = in_object;
            skipping = false;
        }
        out += blank.empty() ? text.substr(i, length) : blank;
        i += length;
    }
    return out;
}

std::optional<Persisted> parse_settings(const std::string& bytes) {
    // The JSON parser would skip a byte-order mark; the file format does not allow one.
    if (bytes.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    // The parser keeps the last of two equal keys; a settings key written twice makes the
    // file ambiguous, so it is refused. Depth 1 is the members of the top-level object.
    bool duplicate = false;
    std::set<std::string> seen;
    auto watch_keys = [&](int depth, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::key && depth == 1) {
            const auto& key = parsed.get_ref<const std::string&>();
            if (is_setting_key(key) && !seen.insert(key).second) duplicate = true;
        }
        return true;
    };
    auto document = json_text::read(blank_skipped_members(bytes), watch_keys);
    if (!document || duplicate) return std::nullopt;
    return read_record(*document);
}

Persisted snapshot(AppState& state) {
    // All six held together, in the lock order, released in reverse when the block ends.
    std::lock_guard server_url(state.server_url.mutex());
    std::lock_guard update_url(state.update_url.mutex());
    std::lock_guard update_enabled(state.update_enabled.mutex());
    std::lock_guard startup_mode(state.startup_mode.mutex());
    std::lock_guard web_entry_path(state.web_entry_path.mutex());
    std::lock_guard shell_theme(state.shell_theme.mutex());
    return Persisted{state.server_url.value_locked(),     state.update_url.value_locked(),
                     state.update_enabled.value_locked(), state.startup_mode.value_locked(),
                     state.web_entry_path.value_locked(), state.shell_theme.value_locked()};
}

// Two-space pretty form, all six keys in file order, null for absent, UTF-8 as is, no line
// end after the closing brace.
std::string serialize(const Persisted& record) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["server_url"] = or_null<nlohmann::ordered_json>(record.server_url);
    object["update_url"] = or_null<nlohmann::ordered_json>(record.update_url);
    object["update_enabled"] = or_null<nlohmann::ordered_json>(record.update_enabled);
    object["startup_mode"] = or_null<nlohmann::ordered_json>(record.startup_mode);
    object["web_entry_path"] = or_null<nlohmann::ordered_json>(record.web_entry_path);
    object["shell_theme"] = or_null<nlohmann::ordered_json>(record.shell_theme);
    // Every value came from JSON text or the URL parser, so it is valid UTF-8; `replace`
    // keeps the writer from throwing if that ever stops being true.
    return object.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

Persisted load_settings(const std::filesystem::path& path) {
    fw::remove_leftover_temporaries(path);
    auto bytes = read_whole_file(path);
    if (!bytes) return {};
    return parse_settings(*bytes).value_or(Persisted{});
}

std::expected<void, std::string> save_settings(AppState& state) {
    Persisted record = snapshot(state);

    std::filesystem::path folder = state.settings_path.parent_path();
    if (!folder.empty()) {
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        if (error) return std::unexpected(io_error_text(error));
    }

    if (auto written = fw::replace_file(state.settings_path, serialize(record)); !written)
        return std::unexpected(io_error_text(written.error()));
    return {};
}

std::string io_error_text(std::error_code error) {
    if (error.category() == std::system_category() || error.category() == std::generic_category())
        return fw::os_error_message(error.value()) + " (os error " + std::to_string(error.value()) + ")";
    return error.message();
}

}  // namespace vantrel::desktop
