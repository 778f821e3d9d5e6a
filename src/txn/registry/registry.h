#pragma once
// The registry context of the installer's entries and the checked calls every entry goes
// through: keys opened in the 64-bit view below an optional prefix, values written and read back
// byte for byte before the next is written, key trees deleted where "not there" counts as done.
// The installer always works in the machine hive with an empty prefix; tests give a throw-away
// prefix so that every key they touch lies below it.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/io_error.h"
#include "txn/sys/registry.h"

namespace txn::registry {

struct Registry {
  sys::Registry& system;
  sys::Hive hive = sys::Hive::local_machine;
  // Joined in front of every key path with one backslash when not empty.
  std::u16string prefix;
};

// The installer's context: the machine hive, no prefix.
Registry machine_registry(sys::Registry& system);

// Opens (or, with create, creates) the key at path below the context, with the access given and
// the 64-bit view. Failure: the Windows error, or "embedded NUL".
common::IoResult<sys::RegistryKey> open_key(const Registry& registry, std::u16string_view path,
                                            bool create, std::uint32_t access);

// Writes one value and reads it back: its type, size and every byte must be what was written,
// else "registry readback mismatch". Creates the key when missing.
common::IoResult<void> set_value_checked(const Registry& registry, std::u16string_view path,
                                         std::u16string_view name, std::uint32_t type,
                                         std::span<const std::uint8_t> data);

// Deletes the key at path with everything below it; a missing key or parent is success. A path
// without a backslash fails with "key path".
common::IoResult<void> delete_key_tree(const Registry& registry, std::u16string_view path);

// REG_SZ data: the text as UTF-16 little-endian with one terminating NUL unit ("embedded NUL"
// for a text that holds one).
common::IoResult<std::vector<std::uint8_t>> reg_sz(std::u16string_view text);
// REG_DWORD data: 4 bytes little-endian.
std::vector<std::uint8_t> reg_dword(std::uint32_t value);
// The UTF-16 units of little-endian data of even size.
std::u16string units_of(std::span<const std::uint8_t> data);

// Whether two equally long UTF-16 sequences are equal unit for unit, where two different units
// still match when both are below 128 and equal once A-Z are mapped to a-z.
bool eq_ignore_ascii_case_wide(std::u16string_view a, std::u16string_view b);

}  // namespace txn::registry
