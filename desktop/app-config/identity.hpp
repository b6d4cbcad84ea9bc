#pragma once
// The product's identity: its name, its version and its identifier. The compiled-in context
// hands them to the framework; the application also shows the version, sends it with update
// checks and files its keychain entries under the identifier.

#include <string_view>

#include "vantrel_build_values.hpp"

namespace vantrel::app_config {

inline constexpr std::string_view kProductName = "Vantrel";
inline constexpr std::string_view kVersion = build::VERSION;  // the project's version
inline constexpr std::string_view kIdentifier = "com.vantrel.desktop";

}  // namespace vantrel::app_config
