#pragma once
// Placeholder until the core retirement is merged: ends nothing and always succeeds. Replaced
// (and this file deleted) when the branch that builds it is merged.

#include "common/io_error.h"
#include "txn/model/fault.h"
#include "txn/sys/file_system.h"
#include "txn/sys/system.h"

namespace txn::engine {

common::IoResult<void> retire_core_processes(sys::System& system, const sys::Path& root);
model::EngineFault quiesce_fault(const common::IoError& error);

}  // namespace txn::engine
