#pragma once
// What every page command body answers.

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

namespace vantrel::desktop {

// A command's answer: a JSON value, or one error text.
using CommandResult = std::expected<nlohmann::json, std::string>;

}  // namespace vantrel::desktop
