#pragma once
// The orders the plan and the finalize stage need: folders made parents first, folders removed
// deepest first, and the names of the root's service-owned folders as the disk writes them. The
// depth of a relative path is the number of "\" in it (a "/" is no separator here).

#include <string>
#include <vector>

#include "txn/model/op.h"
#include "txn/plan/scan_map.h"

namespace txn::plan {

// The number of "\" in the path.
std::size_t path_depth(std::string_view rel);

// Stable: MkDir operations by the depth of their path, every other operation counting as 0.
void sort_ops_by_depth(std::vector<model::Op>& ops);

// For each name in its order, the key under which the map holds it (ASCII case folded); names
// the map does not hold are left out.
std::vector<std::string> lookup_ignore_case(std::vector<std::string> names, const ScanMap& map);

}  // namespace txn::plan
