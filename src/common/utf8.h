#pragma once
// One UTF-8 character at a time: strict decoding and encoding.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace common {

struct Utf8Char {
  char32_t code_point = 0;
  std::size_t length = 0;  // in bytes, 1 to 4
};

// The character that starts at text[pos] (pos < text.size()); none when the bytes there are not
// well-formed UTF-8 (an overlong form, a surrogate, a value above U+10FFFF, or cut short).
std::optional<Utf8Char> decode_utf8_at(std::string_view text, std::size_t pos);

// Appends the UTF-8 form of `code_point`; refusing surrogates and values above U+10FFFF is the
// caller's part.
void append_utf8(std::string& out, char32_t code_point);

}  // namespace common
