#pragma once
// The operating system's text for an error number, as the program shows it to users.

#include <string>

namespace vantrel::fw {

// The system's message for `number` (an errno value) untranslated, whatever the user's locale:
// "Permission denied" for EACCES, also in a process that GTK has set to Turkish or German. The
// program's own texts do not follow the locale either, and an untranslated message can be looked
// up. Safe on any thread.
std::string os_error_message(int number);

}  // namespace vantrel::fw
