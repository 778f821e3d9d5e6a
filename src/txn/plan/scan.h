#pragma once
// Scanning a folder tree into a ScanMap (the payload in the stage folder and the installed root
// alike): every folder is opened without following reparse points and proven to be the folder at
// its path, every entry is identified by kind and file id and checked against its path, names
// must be safe relative paths, and a reparse point is recorded but never entered. Nothing on disk
// changes. Each folder's handle stays open while its children are scanned, so the open handles
// grow with the depth only.

#include <span>
#include <string>
#include <string_view>

#include "common/io_error.h"
#include "txn/plan/scan_map.h"
#include "txn/sys/file_system.h"

namespace txn::plan {

// Adds the tree below base joined with prefix (below base for an empty prefix) to the map,
// leaving out excluded relative paths with everything below them. Fails with the first error:
// "unsafe name" or "duplicate name" (invalid data), "foreign_identity", or a Windows error. On an
// unsafe name, `unsafe_in` (when given) receives the relative path of the folder that holds it
// (empty for base itself): the name cannot be reported, its folder can.
common::IoResult<void> scan_payload(sys::FileSystem& fs, const sys::Path& base,
                                    std::string_view prefix, ScanMap& map,
                                    std::span<const std::string> excluded,
                                    std::string* unsafe_in = nullptr);

// The whole tree below the folder, nothing excluded; `unsafe_in` as for scan_payload.
common::IoResult<ScanMap> scan_payload_root(sys::FileSystem& fs, const sys::Path& folder,
                                            std::string* unsafe_in = nullptr);

}  // namespace txn::plan
