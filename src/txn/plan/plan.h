#pragma once
// The plan of an apply: the payload's tree and the installed tree compared into the ordered file
// operations that the place stage carries out and the journal records, and the installed folders
// the payload no longer has. The service-owned folders are left out on both sides.
//
// Order: reparse points standing where a payload entry goes are retired first; then the
// uninstaller is placed, before any folder is made; then folders are made, parents first; then
// the other files are placed; leftovers of the old install are retired last. A file present on
// both sides is always replaced. Obsolete folders are no operations: finalize removes them when
// they are empty.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "txn/model/op.h"
#include "txn/plan/scan_map.h"

namespace txn::plan {

struct Plan {
  std::vector<model::Op> ops;  // seq equal to the position
  std::vector<std::string> obsolete_dirs;
};

struct PlanError {
  enum class Kind : std::uint8_t {
    mismatch,   // a file where a folder goes or the reverse, or too many operations
    non_ascii,  // a payload name outside ASCII
    reparse,    // a reparse point in the payload
  };
  Kind kind = Kind::mismatch;
  std::string rel;

  friend bool operator==(const PlanError&, const PlanError&) = default;
};

// installed is empty when the root does not exist yet. Changes nothing and holds no handles.
common::Result<Plan, PlanError> build_plan(const ScanMap& installed, const ScanMap& payload,
                                           std::span<const std::string> excluded);

}  // namespace txn::plan
