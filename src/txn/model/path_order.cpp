/*
 * Counts backslashes as depth; with greater, a path of depth 2 sorts before one of depth 1, and
 * the stable sort keeps equal depths in their given order.
 */
#include "txn/model/path_order.h"

#include <algorithm>
#include <functional>

namespace txn::model {

void sort_paths_deepest_first(std::vector<std::string>& paths) {
  std::ranges::stable_sort(paths, std::greater<>{},
                           [](const std::string& path) { return std::ranges::count(path, '\\'); });
}

}  // namespace txn::model
