#pragma once
// The fault of a payload whose file sizes overflow the 64-bit sum, as the recover command
// reports it when it sums the payload again.

#include <string>

#include "txn/model/fault.h"

namespace txn::engine {

// {finalize, unsafe_object, no Windows code, rel = the file whose size made the sum overflow}.
model::EngineFault payload_overflow_fault(std::string rel);

}  // namespace txn::engine
