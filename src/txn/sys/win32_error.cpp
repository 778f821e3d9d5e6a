/*
 * Maps Win32 codes onto portable error kinds and sorts them for retry and absence checks.
 * win32_error stores the code in os_error beside its derived kind, and win32_code reads it back,
 * taking os_error 0 as no code.
 */
#include "txn/sys/win32_error.h"

namespace txn::sys {

namespace {

common::IoErrorKind kind_of(std::uint32_t code) {
  switch (code) {
    case kErrorFileNotFound:
    case kErrorPathNotFound:
    case kErrorServiceDoesNotExist:
      return common::IoErrorKind::not_found;
    case kErrorAccessDenied:
      return common::IoErrorKind::permission_denied;
    case kErrorFileExists:
    case kErrorAlreadyExists:
      return common::IoErrorKind::already_exists;
    case kErrorInvalidParameter:
      return common::IoErrorKind::invalid_input;
    default:
      // Every code not listed, including sharing and lock violations, maps to other; the raw code
      // still stays in os_error.
      return common::IoErrorKind::other;
  }
}

}  // namespace

common::IoError win32_error(std::uint32_t code) {
  return common::io_error(kind_of(code), "", code);
}

std::optional<std::uint32_t> win32_code(const common::IoError& error) {
  if (error.os_error == 0) return std::nullopt;
  return error.os_error;
}

bool is_transient(std::uint32_t code) {
  return code == kErrorAccessDenied || code == kErrorSharingViolation ||
         code == kErrorLockViolation || code == kErrorUserMappedFile;
}

bool is_not_found(std::uint32_t code) {
  return code == kErrorFileNotFound || code == kErrorPathNotFound;
}

}  // namespace txn::sys
