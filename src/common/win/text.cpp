/*
 * Bridges UTF-8 text and Windows wide strings through the char16_t converters, relying on wchar_t
 * being 16 bits. It also builds IoErrors from Windows error codes. os_error picks a kind only when
 * the caller passed other: it maps a few common codes and leaves other for the rest, and it stores
 * the code either way.
 */
#include "common/win/text.h"

#include "common/utf16.h"

namespace common::win {

static_assert(sizeof(wchar_t) == sizeof(char16_t));

IoResult<std::wstring> wide(std::string_view text) {
  auto converted = utf8_to_utf16(text);
  if (!converted) return fail(std::move(converted).error());
  // Copied unit by unit, because char16_t and wchar_t are distinct types even at the same size.
  return std::wstring(converted->begin(), converted->end());
}

IoResult<std::string> narrow(std::wstring_view text) {
  return utf16_to_utf8(
      std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

IoError os_error(std::string_view text, DWORD code, IoErrorKind kind) {
  // A kind given by the caller always wins; only other is refined from the code.
  if (kind == IoErrorKind::other) {
    switch (code) {
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND:
        kind = IoErrorKind::not_found;
        break;
      case ERROR_ACCESS_DENIED:
        kind = IoErrorKind::permission_denied;
        break;
      case ERROR_ALREADY_EXISTS:
      case ERROR_FILE_EXISTS:
        kind = IoErrorKind::already_exists;
        break;
      case ERROR_BROKEN_PIPE:
      case ERROR_NO_DATA:
        kind = IoErrorKind::broken_pipe;
        break;
      case ERROR_INVALID_PARAMETER:
        kind = IoErrorKind::invalid_input;
        break;
      default:
        break;
    }
  }
  return io_error(kind, text, code);
}

IoError last_error(std::string_view text, IoErrorKind kind) {
  return os_error(text, ::GetLastError(), kind);
}

}  // namespace common::win
