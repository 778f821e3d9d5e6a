/*
 * The plan's orderings: depth is counted as backslashes, and name lookup relies on the scan map's
 * own key comparison.
 */
#include "txn/plan/orderings.h"

#include <algorithm>

namespace txn::plan {

std::size_t path_depth(std::string_view rel) {
  return static_cast<std::size_t>(std::ranges::count(rel, '\\'));
}

void sort_ops_by_depth(std::vector<model::Op>& ops) {
  // Every op other than MkDir gets key 0, so the stable sort keeps those ops first and in their
  // order. A folder at "a\b" (key 1) comes after one at "a" (key 0).
  const auto key = [](const model::Op& op) {
    return std::holds_alternative<model::Op::MkDir>(op.value) ? path_depth(op.rel()) : 0;
  };
  std::ranges::stable_sort(ops, {}, key);
}

std::vector<std::string> lookup_ignore_case(std::vector<std::string> names, const ScanMap& map) {
  std::vector<std::string> found;
  for (std::string& name : names) {
    // The map's find does the matching. The key is returned as the map stores it, not in the
    // caller's spelling.
    if (const auto entry = map.find(name); entry != map.end()) found.push_back(entry->first);
  }
  return found;
}

}  // namespace txn::plan
