#pragma once
// Why a trusted open refused a path: where (position), what (kind) and the system error behind it
// (detail), packed into one 32-bit value that callers report unchanged.

#include <cstdint>

namespace managed_v3::identity {

enum class TrustPosition : std::uint8_t {
  path = 0,          // the path as a whole
  drive_root = 1,    // the drive's root folder
  intermediate = 2,  // a component before the last
  last = 3,          // the last component
};

// The numbers are part of the value; 3 and 4 are not assigned.
enum class TrustKind : std::uint8_t {
  not_absolute = 0,
  no_drive_prefix = 1,     // no component, or not a drive letter and a colon
  forbidden_name = 2,      // "..", invalid Unicode, trailing space or dot, | < > ? * :
  open_failed = 5,         // detail: the system error
  information_failed = 6,  // GetFileInformationByHandle; detail: the system error
  reparse_point = 7,
  not_a_folder = 8,            // a component before the last
  link_count = 9,              // the last component is a file with more than one link
  security_query_failed = 10,  // GetSecurityInfo; detail: its result
  trusted_sid_failed = 11,     // one of the trusted SIDs could not be built
  null_dacl = 12,
  untrusted_owner = 13,
  unreadable_entry = 14,  // detail: the system error, or 0
  write_access = 15,      // write-like rights for another SID, or an unknown entry type
};

struct TrustFailure {
  TrustPosition position = TrustPosition::path;
  TrustKind kind = TrustKind::not_absolute;
  std::uint16_t detail = 0;

  // Bits 24-31 position, 16-23 kind, 0-15 detail.
  std::uint32_t value() const {
    return (std::uint32_t{static_cast<std::uint8_t>(position)} << 24) |
           (std::uint32_t{static_cast<std::uint8_t>(kind)} << 16) | detail;
  }

  // A system error code as a detail: codes that do not fit 16 bits become 0.
  static std::uint16_t detail_of(std::uint32_t system_error) {
    return system_error < 65536 ? static_cast<std::uint16_t>(system_error) : 0;
  }

  static TrustFailure make(TrustPosition position, TrustKind kind, std::uint32_t system_error = 0) {
    return TrustFailure{position, kind, detail_of(system_error)};
  }

  friend bool operator==(const TrustFailure&, const TrustFailure&) = default;
};

}  // namespace managed_v3::identity
