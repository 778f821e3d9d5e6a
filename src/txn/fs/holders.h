#pragma once
// Which processes hold a file: one Restart Manager session for the one file, its process list,
// and each process named by the last component of its image path. Tree retirement asks once per
// retirement, the place stage once per blocked entry; the answer goes into the diagnostics
// record as it is, a failed query as its Windows code.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "txn/model/diagnostics_record.h"
#include "txn/sys/restart_manager.h"

namespace txn::fs {

// A holding process as the diagnostics record lists it: its id and the image path's part after
// its last "\" or "/", unpaired surrogates as U+FFFD.
using Holder = model::HolderProcess;

// The holders (possibly none), or the Windows code with which the query failed.
using HolderQuery = common::Result<std::vector<Holder>, std::uint32_t>;

// An embedded NUL in the path fails with ERROR_INVALID_PARAMETER without asking the Restart
// Manager. The session is ended on every path; its failure counts only when all else succeeded.
HolderQuery query_holders(sys::RestartManager& restart_manager, const sys::Path& path);

// The holders of the given process ids in their order; the first process whose image cannot be
// read fails the whole list with that call's code.
HolderQuery process_images(sys::RestartManager& restart_manager,
                           std::span<const std::uint32_t> process_ids);

}  // namespace txn::fs
