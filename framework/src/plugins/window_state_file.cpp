/*
 * Converts window states between a map keyed by window label and JSON text, and moves that text to
 * and from disk. Each record is an object with four integers (width, height, x, y) and four flags.
 * Parsing keeps a record only when all eight are present, of the right type and, for integers,
 * within int range; a bad record is dropped without affecting the others. An unopenable file,
 * malformed text or a non-object root yields an empty map rather than an error. Writing emits the
 * same eight keys, so written text parses back to the same map.
 */
#include "vantrel/fw/plugins/window_state_file.hpp"

#include <climits>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "vantrel/fw/files.hpp"
#include "vantrel/fw/os_error.hpp"
#include "vantrel/core/json_text.hpp"

namespace vantrel::fw {
namespace {

// The && chain stops at the first field that fails, and a half-filled record is discarded with the
// local. Keys beyond the eight are ignored.
std::optional<WindowState> read_record(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    WindowState state;
    // A number an int cannot hold is as unusable as a text: converted, it would wrap around.
    auto integer = [&](const char* key, int& out) {
        auto it = value.find(key);
        // Floats such as 800.0 fail here, and so do booleans given for integer keys.
        if (it == value.end() || !it->is_number_integer()) return false;
        // The JSON library may hold a non-negative number as unsigned; 3000000000 exceeds INT_MAX
        // and is refused.
        if (it->is_number_unsigned()) {
            const auto number = it->get<std::uint64_t>();
            if (number > std::uint64_t{INT_MAX}) return false;
            out = static_cast<int>(number);
            return true;
        }
        const auto number = it->get<std::int64_t>();
        if (number < INT_MIN || number > INT_MAX) return false;
        out = static_cast<int>(number);
        return true;
    };
    auto boolean = [&](const char* key, bool& out) {
        auto it = value.find(key);
        if (it == value.end() || !it->is_boolean()) return false;
        out = it->get<bool>();
        return true;
    };
    if (integer("width", state.width) && integer("height", state.height) &&
        integer("x", state.x) && integer("y", state.y) &&
        boolean("maximized", state.maximized) && boolean("visible", state.visible) &&
        boolean("decorated", state.decorated) && boolean("fullscreen", state.fullscreen))
        return state;
    return std::nullopt;
}

Error io_error(std::string_view what, const std::filesystem::path& path, int error_number) {
    return Error{std::string(what) + " " + path.string() + ": " + os_error_message(error_number)};
}

}  // namespace

WindowStates parse_window_states(std::string_view text) {
    WindowStates states;
    // A parse failure becomes JSON null, which the object check below turns into an empty map.
    auto root = json_text::read(text).value_or(nullptr);
    if (!root.is_object()) return states;
    for (const auto& [label, value] : root.items())
        if (auto state = read_record(value)) states.emplace(label, *state);
    return states;
}

std::string window_states_json(const WindowStates& states) {
    // ordered_json keeps the eight keys in the order they are written below.
    nlohmann::ordered_json root = nlohmann::ordered_json::object();
    for (const auto& [label, state] : states) {
        root[label] = {
            {"width", state.width},         {"height", state.height},
            {"x", state.x},                 {"y", state.y},
            {"maximized", state.maximized}, {"visible", state.visible},
            {"decorated", state.decorated}, {"fullscreen", state.fullscreen},
        };
    }
    return root.dump(2) + "\n";
}

WindowStates read_window_states(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    // A missing or unreadable file reads as no saved states.
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    return parse_window_states(text.str());
}

std::expected<void, Error> write_file_atomically(const std::filesystem::path& file,
                                                 std::string_view contents) {
    const std::filesystem::path folder = file.parent_path();
    std::error_code ec;
    // A folder that already exists is no error.
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(io_error("cannot create", folder, ec.value()));
    if (auto replaced = replace_file(file, contents); !replaced)
        return std::unexpected(io_error("cannot replace", file, replaced.error().value()));
    return {};
}

}  // namespace vantrel::fw
