#pragma once
// Conversion between UTF-8 text and UTF-16 (the platform's wide strings). Text that becomes a
// NUL-terminated wide string must not hold an embedded NUL: that would silently cut it short.

#include <string>
#include <string_view>

#include "common/io_error.h"

namespace common {

// Strict UTF-8 to UTF-16; refuses malformed UTF-8 ("invalid_utf8") and an embedded NUL
// ("embedded_nul").
IoResult<std::u16string> utf8_to_utf16(std::string_view text);

// UTF-16 to UTF-8; refuses an unpaired surrogate ("invalid_utf16") and an embedded NUL.
IoResult<std::string> utf16_to_utf8(std::u16string_view text);

// UTF-16 to UTF-8 for display and records: an unpaired surrogate becomes U+FFFD; never fails.
std::string utf16_to_utf8_lossy(std::u16string_view text);

// The bytes with every ill-formed UTF-8 sequence replaced by U+FFFD; never fails.
std::string utf8_lossy(std::string_view bytes);

// True when every surrogate is one of a high-low pair.
bool is_valid_utf16(std::u16string_view text);

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view text);

}  // namespace common
