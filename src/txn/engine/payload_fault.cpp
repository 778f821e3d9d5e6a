/*
 * Builds the finalize-stage unsafe_object fault, with no Windows code, that names the given
 * relative path.
 */
#include "txn/engine/payload_fault.h"

namespace txn::engine {

model::EngineFault payload_overflow_fault(std::string rel) {
  return {model::InstallStage::finalize, model::FailureReason::unsafe_object, std::nullopt,
          std::move(rel)};
}

}  // namespace txn::engine
