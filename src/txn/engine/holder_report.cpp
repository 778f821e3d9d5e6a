/*
 * Maps a holder query to the record's form: the process list when the query answered, the Windows
 * error code when it failed.
 */
#include "txn/engine/holder_report.h"

namespace txn::engine {

model::HolderReport holder_report(const fs::HolderQuery& query) {
  model::HolderReport report;
  if (query) {
    report.status = model::HolderStatus::ok;
    report.processes = *query;
  } else {
    report.status = model::HolderStatus::query_failed;
    report.win32 = query.error();
  }
  return report;
}

}  // namespace txn::engine
