#include "txn/engine/fault_mapping.h"

namespace txn::engine {

void record_fault(model::DiagnosticsRecord& record, EngineFault fault) {
  if (!record.primary) {
    record.primary = std::move(fault);
  } else if (!record.recovery_error) {
    record.recovery_error = std::move(fault);
  }
}

}  // namespace txn::engine
