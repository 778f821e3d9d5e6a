/*
 * Keeps the core retirement interface while ending nothing: retire_core_processes always succeeds,
 * and quiesce_fault always answers core_retire_failed with the error's Windows code.
 */
#include "txn/engine/core_retirement_placeholder.h"

#include "txn/sys/win32_error.h"

namespace txn::engine {

common::IoResult<void> retire_core_processes(sys::System&, const sys::Path&) {
  return {};
}

model::EngineFault quiesce_fault(const common::IoError& error) {
  return {model::InstallStage::quiesce, model::FailureReason::core_retire_failed,
          sys::win32_code(error), std::nullopt};
}

}  // namespace txn::engine
