#pragma once
// A holder query as the run's record lists it: an answered query is status ok with its
// processes, a failed one status query_failed with its Windows code and no processes.

#include "txn/fs/holders.h"
#include "txn/model/diagnostics_record.h"

namespace txn::engine {

model::HolderReport holder_report(const fs::HolderQuery& query);

}  // namespace txn::engine
