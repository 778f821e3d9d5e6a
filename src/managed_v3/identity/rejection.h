#pragma once
// The one error of every identity refusal: the reason is deliberately not told apart.

#include "common/io_error.h"

namespace managed_v3::identity {

inline constexpr const char* kIdentityRejected = "service_identity_rejected";

// Kind permission denied, text "service_identity_rejected", no system error kept.
inline common::IoError identity_rejected() {
  return common::io_error(common::IoErrorKind::permission_denied, kIdentityRejected);
}

inline bool is_identity_rejected(const common::IoError& error) {
  return error.kind == common::IoErrorKind::permission_denied && error.text == kIdentityRejected;
}

}  // namespace managed_v3::identity
