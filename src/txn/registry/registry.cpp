/*
 * Implements the checked registry primitives. open_key joins the context's prefix to a path,
 * refuses embedded NULs and always adds the 64-bit view; set_value_checked and delete_key_tree
 * both go through it. reg_sz, reg_dword and units_of convert between UTF-16 text or integers and
 * the little-endian bytes the registry stores.
 */
#include "txn/registry/registry.h"

#include <algorithm>

#include "txn/fs/wide_path.h"
#include "txn/sys/win32_error.h"

namespace txn::registry {

namespace {

// The text of a key path or value name, refused when it holds a NUL (the system would cut it).
common::IoResult<std::u16string> checked_text(std::u16string_view text) {
  if (auto checked = fs::check_wide_path(text); !checked) return common::fail(checked.error());
  return std::u16string(text);
}

char16_t fold(char16_t unit) {
  return unit >= u'A' && unit <= u'Z' ? unit + (u'a' - u'A') : unit;
}

}  // namespace

Registry machine_registry(sys::Registry& system) {
  return Registry{system, sys::Hive::local_machine, {}};
}

common::IoResult<sys::RegistryKey> open_key(const Registry& registry, std::u16string_view path,
                                            bool create, std::uint32_t access) {
  std::u16string full = registry.prefix;
  // Example: prefix "T" and path "Software\X" give "T\Software\X"; an empty prefix leaves the path
  // unchanged.
  if (!full.empty()) full += u'\\';
  full += path;
  auto checked = checked_text(full);
  if (!checked) return common::fail(std::move(checked).error());
  // The 64-bit view is added to every open, so the same key is reached whatever the bitness of the
  // process.
  access |= sys::kKeyWow64_64Key;
  return create ? registry.system.create_key(registry.hive, *checked, access)
                : registry.system.open_key(registry.hive, *checked, access);
}

common::IoResult<void> set_value_checked(const Registry& registry, std::u16string_view path,
                                         std::u16string_view name, std::uint32_t type,
                                         std::span<const std::uint8_t> data) {
  auto key = open_key(registry, path, true, sys::kKeyQueryValue | sys::kKeySetValue);
  if (!key) return common::fail(std::move(key).error());
  auto value_name = checked_text(name);
  if (!value_name) return common::fail(std::move(value_name).error());
  // The system takes the data size as a 32-bit count, so larger data is refused before the write.
  if (data.size() > 0xFFFFFFFFull) {
    return common::fail(
        common::io_error(common::IoErrorKind::invalid_input, "registry data too long"));
  }
  if (auto set = registry.system.set_value(*key, *value_name, type, data); !set) return set;
  auto read = registry.system.query_value(*key, *value_name);
  if (!read) return common::fail(std::move(read).error());
  // The read-back must match in type and every byte; a different length also fails the equal test.
  if (read->type != type || !std::ranges::equal(read->data, data)) {
    return common::fail(common::io_error(common::IoErrorKind::other, "registry readback mismatch"));
  }
  return {};
}

common::IoResult<void> delete_key_tree(const Registry& registry, std::u16string_view path) {
  // Splits at the last backslash: "A\B\C" opens parent "A\B" and deletes the subtree "C". A path
  // of one component has no parent and fails.
  const auto split = path.rfind(u'\\');
  if (split == std::u16string_view::npos) {
    return common::fail(common::io_error(common::IoErrorKind::invalid_input, "key path"));
  }
  auto parent = open_key(registry, path.substr(0, split), false,
                         sys::kKeyRead | sys::kKeyWrite | sys::kKeyDelete);
  if (!parent) {
    const auto code = sys::win32_code(parent.error());
    // A missing parent means the key is missing too, so there is nothing to delete.
    if (code && sys::is_not_found(*code)) return {};
    return common::fail(std::move(parent).error());
  }
  auto last = checked_text(path.substr(split + 1));
  if (!last) return common::fail(std::move(last).error());
  auto deleted = registry.system.delete_tree(*parent, *last);
  if (!deleted) {
    const auto code = sys::win32_code(deleted.error());
    // A key already gone is success; any other failure falls through and is returned.
    if (code && sys::is_not_found(*code)) return {};
  }
  return deleted;
}

common::IoResult<std::vector<std::uint8_t>> reg_sz(std::u16string_view text) {
  auto checked = checked_text(text);
  if (!checked) return common::fail(std::move(checked).error());
  std::vector<std::uint8_t> data;
  data.reserve(2 * (text.size() + 1));
  for (const char16_t unit : text) {
    // Low byte first: "A" (0x41) becomes 41 00, and the terminating NUL unit adds 00 00.
    data.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    data.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  data.push_back(0);
  data.push_back(0);
  return data;
}

std::vector<std::uint8_t> reg_dword(std::uint32_t value) {
  // Example: 0x01020304 becomes 04 03 02 01.
  return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

std::u16string units_of(std::span<const std::uint8_t> data) {
  std::u16string units;
  units.reserve(data.size() / 2);
  // A trailing odd byte is dropped, since the loop needs both bytes of a unit.
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
    units.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  }
  return units;
}

bool eq_ignore_ascii_case_wide(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] == b[i]) continue;
    // Different units match only when both are ASCII and fold to the same letter; units of 128 and
    // above must be identical.
    if (a[i] >= 128 || b[i] >= 128 || fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

}  // namespace txn::registry
