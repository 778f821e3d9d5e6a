/*
 * Implements the registry interface with the Win32 registry calls, always under
 * HKEY_LOCAL_MACHINE. Each key is an HKEY carried as an integer in RegistryKey, and each LSTATUS
 * other than ERROR_SUCCESS becomes a Win32 IoError.
 */
#include "txn/sys/win/win_registry.h"

#include <windows.h>

#include "txn/sys/win32_error.h"

namespace txn::sys {

namespace {

// Hive has only one case here; the return after the switch covers an out-of-range value.
HKEY root_of(Hive hive) {
  switch (hive) {
    case Hive::local_machine:
      return HKEY_LOCAL_MACHINE;
  }
  return HKEY_LOCAL_MACHINE;
}

HKEY hkey(const RegistryKey& key) {
  return reinterpret_cast<HKEY>(key.value());
}

// The NUL-terminated form of a path or name (callers refused embedded NULs).
std::wstring text(const std::u16string& value) {
  // Copies unit by unit into the 16-bit wchar_t of Windows; c_str then supplies the NUL the calls
  // need.
  return std::wstring(value.begin(), value.end());
}

common::IoResult<void> result_of(LSTATUS status) {
  if (status != ERROR_SUCCESS) return common::fail(win32_error(static_cast<std::uint32_t>(status)));
  return {};
}

}  // namespace

common::IoResult<RegistryKey> WinRegistry::create_key(Hive hive, const std::u16string& path,
                                                      std::uint32_t access) {
  HKEY key = nullptr;
  const LSTATUS status = ::RegCreateKeyExW(root_of(hive), text(path).c_str(), 0, nullptr,
                                           REG_OPTION_NON_VOLATILE, access, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return common::fail(win32_error(static_cast<std::uint32_t>(status)));
  return RegistryKey(this, reinterpret_cast<std::uintptr_t>(key));
}

common::IoResult<RegistryKey> WinRegistry::open_key(Hive hive, const std::u16string& path,
                                                    std::uint32_t access) {
  HKEY key = nullptr;
  const LSTATUS status = ::RegOpenKeyExW(root_of(hive), text(path).c_str(), 0, access, &key);
  if (status != ERROR_SUCCESS) return common::fail(win32_error(static_cast<std::uint32_t>(status)));
  return RegistryKey(this, reinterpret_cast<std::uintptr_t>(key));
}

common::IoResult<RegistryValue> WinRegistry::query_value(const RegistryKey& key,
                                                         const std::u16string& name) {
  const std::wstring value_name = text(name);
  DWORD type = 0;
  DWORD size = 0;
  // First call with no data buffer only learns the type and the byte size.
  LSTATUS status =
      ::RegQueryValueExW(hkey(key), value_name.c_str(), nullptr, &type, nullptr, &size);
  if (status != ERROR_SUCCESS) return common::fail(win32_error(static_cast<std::uint32_t>(status)));
  RegistryValue value{type, std::vector<std::uint8_t>(size, 0)};
  DWORD filled = size;
  status = ::RegQueryValueExW(hkey(key), value_name.c_str(), nullptr, &type,
                              value.data.empty() ? nullptr : value.data.data(), &filled);
  if (status != ERROR_SUCCESS) return common::fail(win32_error(static_cast<std::uint32_t>(status)));
  // A value that shrank in between reports its new size; one that grew fails with ERROR_MORE_DATA.
  value.type = type;
  // Keeps only the bytes written: a value read as 12 bytes that shrank to 8 before the second call
  // gives filled 8 and an 8-byte result.
  value.data.resize(std::min<DWORD>(size, filled));
  return value;
}

common::IoResult<void> WinRegistry::set_value(const RegistryKey& key, const std::u16string& name,
                                              std::uint32_t type,
                                              std::span<const std::uint8_t> data) {
  return result_of(::RegSetValueExW(hkey(key), text(name).c_str(), 0, type, data.data(),
                                    static_cast<DWORD>(data.size())));
}

common::IoResult<void> WinRegistry::delete_value(const RegistryKey& key,
                                                 const std::u16string& name) {
  // An empty name passes null, which makes RegDeleteValueW remove the key's default value.
  return result_of(::RegDeleteValueW(hkey(key), name.empty() ? nullptr : text(name).c_str()));
}

common::IoResult<void> WinRegistry::delete_tree(const RegistryKey& key,
                                                const std::u16string& subkey) {
  // An empty subkey passes null, which clears the key's own subkeys and values rather than a named
  // subkey.
  return result_of(::RegDeleteTreeW(hkey(key), subkey.empty() ? nullptr : text(subkey).c_str()));
}

void WinRegistry::close(std::uintptr_t value) {
  ::RegCloseKey(reinterpret_cast<HKEY>(value));
}

}  // namespace txn::sys
