#include "vantrel/fw/os_error.hpp"

#include <locale.h>
#include <string.h>

namespace vantrel::fw {

std::string os_error_message(int number) {
    // The C locale is built into the C library: creating it cannot fail for want of locale
    // files, and it is made once and kept.
    static const locale_t untranslated = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    if (untranslated == static_cast<locale_t>(nullptr)) return "Unknown error " + std::to_string(number);
    return strerror_l(number, untranslated);
}

}  // namespace vantrel::fw
