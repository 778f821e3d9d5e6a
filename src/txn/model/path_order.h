#pragma once
// Relative paths in the order in which folders are removed: deepest first, so that a folder comes
// before its parent; paths of equal depth keep their order.

#include <string>
#include <vector>

namespace txn::model {

// Stable, by the number of "\" in each path, larger first.
void sort_paths_deepest_first(std::vector<std::string>& paths);

}  // namespace txn::model
