/*
 * Turns the raw PendingFileRenameOperations value into source and target pairs after checking its
 * type, size and final terminators, and reads that value from the machine's session manager key.
 */
#include "txn/registry/pending_renames.h"

#include "common/utf16.h"
#include "txn/registry/registry.h"
#include "txn/sys/win32_error.h"

namespace txn::registry {

namespace {

common::IoError invalid_data() {
  return common::io_error(common::IoErrorKind::invalid_data, "invalid pending rename data");
}

}  // namespace

common::IoResult<std::vector<PendingRename>> parse_pending_renames(
    const sys::RegistryValue& value) {
  if (value.type != sys::kRegMultiSz) {
    return common::fail(common::io_error(common::IoErrorKind::invalid_data,
                                         "pending renames are not REG_MULTI_SZ"));
  }
  // At least four bytes are needed for the two NUL units the list must end with, and an odd size
  // cannot be split into units.
  if (value.data.size() % 2 != 0 || value.data.size() < 4) return common::fail(invalid_data());
  std::u16string units = units_of(value.data);
  if (units[units.size() - 1] != u'\0' || units[units.size() - 2] != u'\0') {
    return common::fail(invalid_data());
  }
  std::vector<PendingRename> pairs;
  // Data of exactly two NUL units is the empty list.
  if (units.size() == 2) return pairs;

  // Without the final NUL, every string ends in a NUL of its own.
  units.pop_back();
  std::vector<std::u16string> strings;
  std::size_t start = 0;
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (units[i] != u'\0') continue;
    // Example: units a,0,0,0 become a,0,0 after the pop and split into "a" and "", one pair that
    // deletes "a".
    strings.emplace_back(units, start, i - start);
    start = i + 1;
  }
  // An odd count would leave a source without its target.
  if (strings.size() % 2 != 0) return common::fail(invalid_data());
  pairs.reserve(strings.size() / 2);
  // Bounded by the pair itself, not only by the count check above.
  for (std::size_t i = 0; i + 1 < strings.size(); i += 2) {
    // An empty target is kept as a delete; an empty source is refused.
    if (strings[i].empty() || !common::is_valid_utf16(strings[i]) ||
        !common::is_valid_utf16(strings[i + 1])) {
      return common::fail(invalid_data());
    }
    pairs.push_back({std::move(strings[i]), std::move(strings[i + 1])});
  }
  return pairs;
}

common::IoResult<std::vector<PendingRename>> pending_file_renames(sys::Registry& system) {
  auto key = open_key(machine_registry(system), kSessionManagerKey, false, sys::kKeyQueryValue);
  // A missing session manager key is an error, unlike a missing value, which is the empty list.
  if (!key) return common::fail(std::move(key).error());
  auto value = system.query_value(*key, std::u16string(kPendingRenamesValue));
  if (!value) {
    const auto code = sys::win32_code(value.error());
    if (code && sys::is_not_found(*code)) return std::vector<PendingRename>{};
    return common::fail(std::move(value).error());
  }
  return parse_pending_renames(*value);
}

}  // namespace txn::registry
