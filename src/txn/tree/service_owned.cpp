/*
 * Lists the installed folders the payload no longer has, in the installed map's order, skipping
 * those at or under the two service-owned folder names.
 */
#include "txn/tree/service_owned.h"

#include <array>

#include "txn/engine/service_data_dirs.h"

namespace txn::tree {

std::vector<std::string> filter_service_owned(const plan::ScanMap& installed,
                                              const plan::ScanMap& payload) {
  const std::array<std::string, 2> owned = {std::string(engine::kPrivateStoreDir),
                                            std::string(engine::kServiceLogsDir)};
  std::vector<std::string> folders;
  for (const auto& [key, entry] : installed) {
    if (plan::is_excluded_key(key, owned)) continue;
    // Files are skipped outright, and a folder the payload still holds stays.
    if (entry.kind != fs::EntryKind::directory || payload.contains(key)) continue;
    folders.push_back(key);
  }
  return folders;
}

}  // namespace txn::tree
