#pragma once
// UTF-8 checks and repair, and Unicode white-space trimming, for bytes that come from the
// network or the user and may not be well-formed; ASCII case folding for protocol words.

#include <cstddef>
#include <string>
#include <string_view>

namespace vantrel::text {

// Length of the longest well-formed UTF-8 prefix of bytes.
std::size_t valid_utf8_prefix(std::string_view bytes);

inline bool is_valid_utf8(std::string_view bytes) { return valid_utf8_prefix(bytes) == bytes.size(); }

// The bytes read as UTF-8 the way a browser's TextDecoder reads them: each maximal subpart of
// an ill-formed sequence becomes one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Text without the characters of Unicode's White_Space property (U+3000, U+00A0 and the rest)
// at either end. Ill-formed bytes are never white space and stop the trim.
std::string_view trim_white_space(std::string_view text);

// The text with A-Z lowered and every other byte as it is: protocol words (schemes, header
// names, mode words) are ASCII, and other letters must stay as typed.
std::string ascii_lower(std::string_view text);

// Whether the two texts are equal once A-Z are lowered.
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace vantrel::text
