#pragma once
// The system interfaces' paths (std::u16string) as the wide strings Win32 takes: wchar_t is a
// 16-bit unit on Windows, so the texts are the same units.

#include <windows.h>

#include <string>

namespace txn::sys {

static_assert(sizeof(wchar_t) == sizeof(char16_t));

inline const wchar_t* wide(const std::u16string& text) {
  return reinterpret_cast<const wchar_t*>(text.c_str());
}

inline wchar_t* wide_buffer(std::u16string& buffer) {
  return reinterpret_cast<wchar_t*>(buffer.data());
}

}  // namespace txn::sys
