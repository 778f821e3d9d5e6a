#pragma once
// The installer writes every request of the managed protocol itself, field by field, straight
// into the size-bounded buffer of the exchange: compact JSON, keys in one fixed order, "action"
// first in the operation, `owner_op` left out when absent and every other absent optional value
// written as null. A request too large for the buffer fails at its first piece past the bound,
// before anything is sent.

#include "common/io_error.h"
#include "managed_v3/policy/bounded_writer.h"
#include "managed_v3/protocol/request.h"

namespace managed_v3::client {

// Writes {"protocol":..,"request_id":..,"op":{"action":..,...}} into the writer. Fails with
// "invalid_frame" once the writer's bound refuses a piece; the caller then discards the buffer.
common::IoResult<void> write_request_envelope(policy::BoundedWriter& writer,
                                              const RequestEnvelope& envelope);

}  // namespace managed_v3::client
