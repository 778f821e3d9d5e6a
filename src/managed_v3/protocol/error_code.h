#pragma once
// The one list of failures the managed runtime reports outward. The number is the enumerator's
// place; the wire carries only the name.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace managed_v3 {

enum class ErrorCode : std::uint8_t {
  InvalidManagedSpec = 0,
  UnsupportedManagedTransport = 1,
  UnsupportedProtocol = 2,
  UnsupportedSchema = 3,
  InvalidFrame = 4,
  Busy = 5,
  InstanceConflict = 6,
  GenerationConflict = 7,
  IntentConflict = 8,
  NotReady = 9,
  InvalidNode = 10,
  IdentityRejected = 11,
  LeaseExpired = 12,
  NotLeaseOwner = 13,
  ClientIdentityRejected = 14,
  UnsafeStorage = 15,
  ResourceMismatch = 16,
  CoreFailed = 17,
  ControllerFailed = 18,
  Cancelled = 19,
  DeadlineExceeded = 20,
  Internal = 21,
  StaleOperation = 22,
};

inline constexpr std::size_t kErrorCodeCount = 23;

// Indexed by the code's number; readers of codes match against this table.
inline constexpr std::array<std::string_view, kErrorCodeCount> kErrorCodeWireNames = {
    "invalid_managed_spec",
    "unsupported_managed_transport",
    "unsupported_protocol",
    "unsupported_schema",
    "invalid_frame",
    "busy",
    "instance_conflict",
    "generation_conflict",
    "intent_conflict",
    "not_ready",
    "invalid_node",
    "identity_rejected",
    "lease_expired",
    "not_lease_owner",
    "client_identity_rejected",
    "unsafe_storage",
    "resource_mismatch",
    "core_failed",
    "controller_failed",
    "cancelled",
    "deadline_exceeded",
    "internal",
    "stale_operation",
};

// The code's wire name, lower snake_case.
std::string_view wire_name(ErrorCode code);

// Writes the code's wire name as a JSON string, or null when there is no error (never an empty
// string). `Writer` is a json::Writer.
template <class Writer>
[[nodiscard]] bool write_error_code(Writer& writer, const std::optional<ErrorCode>& code) {
  return code ? writer.write_str(wire_name(*code)) : writer.write_null();
}

}  // namespace managed_v3
