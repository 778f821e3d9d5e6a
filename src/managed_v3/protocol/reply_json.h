#pragma once
// Writing a reply: the envelope through the bounded JSON writer, keys in declaration order.

#include <cstddef>
#include <string>

#include "common/io_error.h"
#include "managed_v3/policy/bounded_writer.h"
#include "managed_v3/protocol/reply.h"

namespace managed_v3 {

// Writes {"protocol","request_id","token","result"} in this order. Fails with "invalid_frame"
// at the first piece that does not fit; the caller then throws the partial text away.
common::IoResult<void> write_response_envelope(const ResponseEnvelope& envelope,
                                               policy::BoundedJson& json);

// The whole reply text within `limit`: written into a fresh bounded writer and checked by the
// nesting policy. Any failure is "invalid_frame" and then nothing may be sent.
common::IoResult<std::string> encode_response_envelope(const ResponseEnvelope& envelope,
                                                       std::size_t limit);

}  // namespace managed_v3
