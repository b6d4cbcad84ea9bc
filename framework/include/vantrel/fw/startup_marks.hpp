#pragma once
// Start-up marks for the start-up benchmark. When the environment variable
// VANTREL_STARTUP_MARKS is set to a non-empty value, every mark is written at once to the
// standard output as one line "mark <name> <nanoseconds of CLOCK_MONOTONIC>", and the
// embedded pages get a recorder `window.__VANTREL_STARTUP_MARK__(name, afterPaint)` whose marks
// arrive the same way (with `afterPaint`, once the page as it stands has been painted).
// Otherwise nothing is recorded, written or defined: the program keeps no log.

#include <string_view>

namespace vantrel::fw {

bool startup_marks_enabled();
// From any thread; a no-op unless marks are enabled. A `detail` follows the name after a blank.
void startup_mark(std::string_view name, std::string_view detail = {});

}  // namespace vantrel::fw
