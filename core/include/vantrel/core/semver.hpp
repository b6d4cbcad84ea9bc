#pragma once
// Semantic Versioning 2.0.0, strict form: parsing, precedence and display.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::semver {

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre;    // pre-release identifiers, in order
    std::vector<std::string> build;  // build metadata identifiers, in order

    std::string to_string() const;
};

// Strict SemVer 2.0.0: no leading zeros, no "v" prefix, no surrounding white space.
std::optional<Version> parse(std::string_view text);

// Precedence (build metadata ignored).
std::strong_ordering compare(const Version& a, const Version& b);
inline bool operator<(const Version& a, const Version& b) { return compare(a, b) < 0; }
inline bool operator>(const Version& a, const Version& b) { return compare(a, b) > 0; }

}  // namespace vantrel::semver
