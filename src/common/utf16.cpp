/*
 * Converts between UTF-8 and UTF-16 one code point at a time, with decode_utf8_at and append_utf8
 * doing the byte work. The strict pair returns an invalid_input IoError on the first bad unit and
 * on a NUL. The lossy pair writes U+FFFD instead and never fails. The two validity checks walk the
 * same rules without building any output.
 */
#include "common/utf16.h"

#include "common/utf8.h"

namespace common {

bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto decoded = decode_utf8_at(text, pos);
    if (!decoded) return false;
    pos += decoded->length;
  }
  return true;
}

bool is_valid_utf16(std::u16string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

IoResult<std::u16string> utf8_to_utf16(std::string_view text) {
  std::u16string out;
  // One UTF-16 unit per UTF-8 byte is an upper bound: 1 to 3 bytes give one unit, and 4 bytes give
  // two.
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const auto decoded = decode_utf8_at(text, pos);
    if (!decoded) return fail(io_error(IoErrorKind::invalid_input, "invalid_utf8"));
    pos += decoded->length;
    char32_t cp = decoded->code_point;
    if (cp == 0) return fail(io_error(IoErrorKind::invalid_input, "embedded_nul"));
    // For example, U+1F600 minus 0x10000 is 0xF600. Then 0xF600>>10 = 0x3D gives the high unit
    // 0xD83D, and 0xF600&0x3FF = 0x200 gives the low unit 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

IoResult<std::string> utf16_to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    // A NUL is refused in this direction too, since it would end the narrow C string early.
    if (cp == 0) return fail(io_error(IoErrorKind::invalid_input, "embedded_nul"));
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF)
        return fail(io_error(IoErrorKind::invalid_input, "invalid_utf16"));
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return fail(io_error(IoErrorKind::invalid_input, "invalid_utf16"));
    }
    append_utf8(out, cp);
  }
  return out;
}

std::string utf16_to_utf8_lossy(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    // A high surrogate followed by a low one joins into one code point. Any other surrogate,
    // including a high one at the very end, becomes U+FFFD. Unlike the strict form, NUL passes
    // through.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    append_utf8(out, cp);
  }
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const auto decoded = decode_utf8_at(bytes, pos);
    if (decoded) {
      out.append(bytes.substr(pos, decoded->length));
      pos += decoded->length;
    } else {
      append_utf8(out, 0xFFFD);
      // Only one byte is skipped, so the next byte gets its own chance to start a sequence: the
      // bytes C3 28 give U+FFFD and then '('.
      ++pos;
    }
  }
  return out;
}

}  // namespace common
