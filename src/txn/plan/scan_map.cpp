/*
 * Implements the ordering and matching of scan keys, all through one byte fold of A-Z to a-z.
 */
#include "txn/plan/scan_map.h"

#include <algorithm>

namespace txn::plan {

namespace {

unsigned char folded(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 'A' && byte <= 'Z' ? byte + ('a' - 'A') : byte;
}

}  // namespace

bool FoldedLess::operator()(std::string_view a, std::string_view b) const {
  // Example: "a" against "A\x" folds to "a" against "a\x", a prefix, so the shorter "a" sorts
  // first.
  return std::ranges::lexicographical_compare(a, b, {}, folded, folded);
}

bool equal_ignore_ascii_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, {}, folded, folded);
}

bool is_excluded_key(std::string_view key, std::span<const std::string> excluded) {
  return std::ranges::any_of(excluded, [&](const std::string& name) {
    // Excluded "Data" matches "data" and "DATA\x", but not "database", whose next byte is not a
    // backslash.
    return equal_ignore_ascii_case(key, name) ||
           (key.size() > name.size() && equal_ignore_ascii_case(key.substr(0, name.size()), name) &&
            key[name.size()] == '\\');
  });
}

}  // namespace txn::plan
