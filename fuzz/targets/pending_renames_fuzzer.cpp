// The pending file renames parser on any bytes: the first byte is the value's type (7 for
// REG_MULTI_SZ, anything else as it is), the rest its data. It never crashes; a list it accepts
// is exactly the data it came from (each source and target ended by a NUL unit, one more NUL unit
// at the end, or two NUL units for none), and the engine's path checks take every text it holds.

#include <cstddef>
#include <cstdint>
#include <string>

#include "support/check.h"
#include "txn/engine/path_compare.h"
#include "txn/registry/pending_renames.h"

namespace {

std::u16string encoded(const std::vector<txn::registry::PendingRename>& pairs) {
  std::u16string units;
  for (const auto& pair : pairs) {
    units += pair.source;
    units += u'\0';
    units += pair.target;
    units += u'\0';
  }
  units += u'\0';
  if (pairs.empty()) units += u'\0';
  return units;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  txn::sys::RegistryValue value{data[0], {data + 1, data + size}};
  const auto pairs = txn::registry::parse_pending_renames(value);
  if (!pairs) return 0;
  const std::u16string units = encoded(*pairs);
  std::vector<std::uint8_t> bytes;
  for (const char16_t unit : units) {
    bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  fuzz::check(bytes == value.data, "an accepted list is the data it came from");
  for (const auto& pair : *pairs) {
    fuzz::check(!pair.source.empty(), "no source is empty");
    (void)txn::engine::path_is_under(pair.source, pair.target);
    (void)txn::engine::path_is_under(pair.target, pair.source);
  }
  (void)txn::engine::any_rename_under(*pairs, u"C:\\Apps\\Zelvor");
  return 0;
}
