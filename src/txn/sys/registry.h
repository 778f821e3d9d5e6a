#pragma once
// The registry as the installer's portable code reaches it: one method per registry call, with
// the access masks and value types passed through unchanged, so that the code above states what
// each call asks for and the fake (tests/txn/fake) answers with the same codes. Every failure is
// the Windows error the call returned (txn::sys::win32_error); the Win32 implementation is
// win/win_registry.h.
//
// Key paths and value names are UTF-16 without a terminating NUL (the implementation appends
// one); callers refuse an embedded NUL first. The empty value name is the key's default value.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/io_error.h"
#include "txn/sys/owned_handle.h"

namespace txn::sys {

// The root hives the installer opens keys below.
enum class Hive {
  local_machine,
};

// Registry access rights.
inline constexpr std::uint32_t kKeyQueryValue = 0x0001;
inline constexpr std::uint32_t kKeySetValue = 0x0002;
inline constexpr std::uint32_t kKeyCreateSubKey = 0x0004;
inline constexpr std::uint32_t kKeyEnumerateSubKeys = 0x0008;
inline constexpr std::uint32_t kKeyWow64_64Key = 0x0100;
inline constexpr std::uint32_t kKeyRead = 0x00020019;
inline constexpr std::uint32_t kKeyWrite = 0x00020006;
inline constexpr std::uint32_t kKeyDelete = 0x00010000;

// Value types.
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegDword = 4;
inline constexpr std::uint32_t kRegMultiSz = 7;

class Registry;

// An open key, owned: dropping it closes the key through its registry.
using RegistryKey = OwnedHandle<Registry>;

// A value as stored: its type and its data bytes.
struct RegistryValue {
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;

  friend bool operator==(const RegistryValue&, const RegistryValue&) = default;
};

class Registry {
 public:
  virtual ~Registry() = default;

  // RegCreateKeyExW(hive, path, 0, no class, REG_OPTION_NON_VOLATILE, access, no security
  // attributes): the key, created when missing.
  virtual common::IoResult<RegistryKey> create_key(Hive hive, const std::u16string& path,
                                                   std::uint32_t access) = 0;
  // RegOpenKeyExW(hive, path, 0, access).
  virtual common::IoResult<RegistryKey> open_key(Hive hive, const std::u16string& path,
                                                 std::uint32_t access) = 0;
  // RegQueryValueExW: the type and the whole data of a value (the size is asked first).
  virtual common::IoResult<RegistryValue> query_value(const RegistryKey& key,
                                                      const std::u16string& name) = 0;
  // RegSetValueExW(key, name, 0, type, data, size).
  virtual common::IoResult<void> set_value(const RegistryKey& key, const std::u16string& name,
                                           std::uint32_t type,
                                           std::span<const std::uint8_t> data) = 0;
  // RegDeleteValueW; the empty name deletes the default value.
  virtual common::IoResult<void> delete_value(const RegistryKey& key,
                                              const std::u16string& name) = 0;
  // RegDeleteTreeW(key, subkey): the sub-key with all its sub-keys and values.
  virtual common::IoResult<void> delete_tree(const RegistryKey& key,
                                             const std::u16string& subkey) = 0;

 protected:
  friend class OwnedHandle<Registry>;
  // RegCloseKey of a key this registry gave out.
  virtual void close(std::uintptr_t value) = 0;
};

}  // namespace txn::sys
