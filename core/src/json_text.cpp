#include "json_text.hpp"

#include <string>
#include <utility>

namespace vantrel::json_text {

std::expected<nlohmann::json, std::string> read(std::string_view text, nlohmann::json::parser_callback_t callback) {
    using json = nlohmann::json;
    // `depth` counts the containers around the event, so a container opening at depth
    // kMaxDepth would be level kMaxDepth + 1. Dropping it keeps the parser from building it;
    // the whole text is refused afterwards.
    bool too_deep = false;
    auto limit = [&](int depth, json::parse_event_t event, json& parsed) {
        bool opens = event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
        if (opens && depth >= kMaxDepth) {
            too_deep = true;
            return false;
        }
        return !callback || callback(depth, event, parsed);
    };
    std::expected<json, std::string> value;
    try {
        value = json::parse(text, limit);
    } catch (const json::exception& e) {
        value = std::unexpected(e.what());
    }
    if (too_deep) return std::unexpected("JSON nested deeper than " + std::to_string(kMaxDepth) + " levels");
    return value;
}

}  // namespace vantrel::json_text
