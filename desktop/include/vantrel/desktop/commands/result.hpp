#pragma once
// What every page command body answers.

#include <expected>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace vantrel::desktop {

// A command's answer: a JSON value, or one error text.
using CommandResult = std::expected<nlohmann::json, std::string>;

// Where an asynchronous command sends its one answer; called once, from any thread.
using Answer = std::move_only_function<void(CommandResult)>;

}  // namespace vantrel::desktop
