/*
 * Declares WinRegistry: create_key and open_key hand out RegistryKey values bound to this object,
 * the value and tree calls take such a key, and close is the one place a key handle is released.
 */
#pragma once
// txn::sys::Registry over the Win32 registry calls. Keys are HKEYs closed with RegCloseKey.

#include "txn/sys/registry.h"

namespace txn::sys {

class WinRegistry final : public Registry {
 public:
  common::IoResult<RegistryKey> create_key(Hive hive, const std::u16string& path,
                                           std::uint32_t access) override;
  common::IoResult<RegistryKey> open_key(Hive hive, const std::u16string& path,
                                         std::uint32_t access) override;
  common::IoResult<RegistryValue> query_value(const RegistryKey& key,
                                              const std::u16string& name) override;
  common::IoResult<void> set_value(const RegistryKey& key, const std::u16string& name,
                                   std::uint32_t type, std::span<const std::uint8_t> data) override;
  common::IoResult<void> delete_value(const RegistryKey& key, const std::u16string& name) override;
  common::IoResult<void> delete_tree(const RegistryKey& key, const std::u16string& subkey) override;

 protected:
  void close(std::uintptr_t value) override;
};

}  // namespace txn::sys
