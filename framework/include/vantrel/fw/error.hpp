#pragma once
// The framework's one error type, returned by its fallible calls.

#include <string>

namespace vantrel::fw {

// A failure of the framework (a refused navigation, a window that is gone, a menu that could
// not be built). `text()` is its user text.
struct Error {
    std::string message;
    const std::string& text() const { return message; }
};

}  // namespace vantrel::fw
