#include "settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <set>
#include <string_view>

#include <nlohmann/json.hpp>

#include "files.hpp"
#include "json_text.hpp"
#include "or_null.hpp"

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
    auto document = json_text::read(bytes, watch_keys);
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

std::error_code last_error() { return {errno, std::system_category()}; }

// Writes a new file beside `path`, flushes it to disk and renames it over `path`, so the file
// is always either the old settings or the new ones, whenever the process or machine stops.
std::expected<void, std::error_code> replace_file(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::path temporary = path;
    temporary += "." + std::to_string(::getpid()) + ".tmp";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(last_error());

    std::expected<void, std::error_code> written;
    if (!fw::write_all(fd, bytes)) written = std::unexpected(last_error());
    if (written && ::fsync(fd) != 0) written = std::unexpected(last_error());
    if (::close(fd) != 0 && written) written = std::unexpected(last_error());
    if (written && ::rename(temporary.c_str(), path.c_str()) != 0) written = std::unexpected(last_error());
    if (!written) ::unlink(temporary.c_str());
    return written;
}

}  // namespace

Persisted load_settings(const std::filesystem::path& path) {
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

    if (auto written = replace_file(state.settings_path, serialize(record)); !written)
        return std::unexpected(io_error_text(written.error()));
    return {};
}

std::string io_error_text(std::error_code error) {
    if (error.category() == std::system_category() || error.category() == std::generic_category())
        return error.message() + " (os error " + std::to_string(error.value()) + ")";
    return error.message();
}

}  // namespace vantrel::desktop
