#pragma once
// Build paths and whole files for the Windows tests that run under Wine.

#include <windows.h>

#include <string>
#include <string_view>

#include "common/win/handles.h"

namespace test_support {

// A build path as the test program sees it under Wine: the Linux root is drive Z:.
inline std::wstring host_path(std::string_view unix_path) {
  std::wstring out = L"Z:";
  for (const char c : unix_path) out.push_back(c == '/' ? L'\\' : static_cast<wchar_t>(c));
  return out;
}

// Writes `data` as the whole file, replacing an earlier one.
inline bool write_file(const std::wstring& path, std::string_view data) {
  common::win::UniqueHandle file(
      ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  if (!file) return false;
  DWORD written = 0;
  return ::WriteFile(file.get(), data.data(), static_cast<DWORD>(data.size()), &written, nullptr) &&
         written == data.size();
}

// The whole file; empty when it cannot be opened.
inline std::string read_file(const std::wstring& path) {
  common::win::UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                               OPEN_EXISTING, 0, nullptr));
  if (!file) return {};
  std::string data;
  char buffer[4096];
  DWORD read = 0;
  while (::ReadFile(file.get(), buffer, sizeof buffer, &read, nullptr) && read > 0) {
    data.append(buffer, read);
  }
  return data;
}

}  // namespace test_support
