#pragma once
// The installed folders that the finalize stage of an apply may prune: every folder of the
// installed tree that the payload lacks, except the two folders the service owns
// (".zelvor-service-v3" and "service-logs") and everything below them. Files are never listed;
// whether a listed folder is really removed is decided on disk (only an empty one goes).

#include <string>
#include <vector>

#include "txn/plan/scan_map.h"

namespace txn::tree {

// The keys of `installed`, in its order, that are folders, neither a service-owned folder nor
// below one (A-Z folded, the "\" exact), and not held by `payload` (looked up with A-Z folded).
std::vector<std::string> filter_service_owned(const plan::ScanMap& installed,
                                              const plan::ScanMap& payload);

}  // namespace txn::tree
