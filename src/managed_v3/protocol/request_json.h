#pragma once
// Strict decoding of a request frame's JSON text.

#include <optional>
#include <string_view>

#include "managed_v3/json/reader.h"
#include "managed_v3/protocol/request.h"

namespace managed_v3 {

// Decodes the text of one request frame (already within its size limit and nesting policy).
// Every failure is the same: no value and no detail; the caller ends the connection without a
// reply. A protocol number other than 3 is not a failure here.
std::optional<RequestEnvelope> decode_request_envelope(std::string_view text);

// The token records at the reader's position, in object or array form, with the reader's
// strictness (also used to read the token of a reply).
[[nodiscard]] bool read_state_token(json::Reader& reader, StateToken& out);
[[nodiscard]] bool read_stop_token(json::Reader& reader, StopToken& out);

}  // namespace managed_v3
