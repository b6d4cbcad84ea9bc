#pragma once
// An optional value as JSON: the value, or null when it is absent. Answers sent to pages and
// the settings file write absent fields this way rather than leaving the key out.

#include <optional>

#include <nlohmann/json.hpp>

namespace vantrel::desktop {

// Json is nlohmann::json, or nlohmann::ordered_json where the keys keep their field order.
template <class Json = nlohmann::json, class T>
Json or_null(const std::optional<T>& value) {
    if (!value) return nullptr;
    return *value;
}

}  // namespace vantrel::desktop
