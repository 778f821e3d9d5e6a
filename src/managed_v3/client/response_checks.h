#pragma once
// What the installer requires of a decoded reply before any caller sees it, and of the
// capabilities the service announces.

#include <cstdint>

#include "managed_v3/client/errors.h"
#include "managed_v3/protocol/reply.h"

namespace managed_v3::client {

// Bounds on the capabilities record.
inline constexpr std::size_t kMaxCapabilityFlags = 32;
inline constexpr std::size_t kMaxCapabilityFlagBytes = 64;
inline constexpr std::size_t kMaxBuildVersionBytes = 128;
inline constexpr std::size_t kMaxServiceInstanceBytes = 128;

// In this order: the request id echoed ("invalid_v3_response"); a service_instance of 1 to 128
// bytes of "-", digits and ASCII letters ("invalid_v3_response"); protocol 3
// (IncompatibleError "incompatible_v3_protocol"); for a status or apply result, the inner
// status token equal to the envelope's token in all three fields ("inconsistent_v3_response").
ClientResult<void> validate_response(const ResponseEnvelope& reply, std::uint64_t request_id);

// At most 32 flags of at most 64 bytes and a build version of at most 128 bytes
// ("invalid_v3_response"); then protocol 3, schema 2 and the seven flags the installer relies on,
// anywhere in the list (IncompatibleError "verified_v3_capabilities_required"). Further flags
// are accepted; "owner_ops_v1" is not judged here.
ClientResult<void> check_capabilities(const Capabilities& capabilities);

}  // namespace managed_v3::client
