/*
 * Gives each I/O error kind a fixed name and formats I/O errors as text with their OS error code.
 */
#include "common/io_error.h"

namespace common {

std::string_view kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::other:
      return "other";
    case IoErrorKind::not_found:
      return "not_found";
    case IoErrorKind::permission_denied:
      return "permission_denied";
    case IoErrorKind::already_exists:
      return "already_exists";
    case IoErrorKind::invalid_input:
      return "invalid_input";
    case IoErrorKind::invalid_data:
      return "invalid_data";
    case IoErrorKind::timed_out:
      return "timed_out";
    case IoErrorKind::unexpected_eof:
      return "unexpected_eof";
    case IoErrorKind::broken_pipe:
      return "broken_pipe";
    case IoErrorKind::interrupted:
      return "interrupted";
    case IoErrorKind::unsupported:
      return "unsupported";
    case IoErrorKind::out_of_memory:
      return "out_of_memory";
  }
  // Reached only for a value outside the listed enumerators, for example one cast from an integer.
  return "other";
}

std::string IoError::to_string() const {
  // An os_error of 0 means no OS code. With text "open failed" and code 2 the result is "open
  // failed (os error 2)"; with empty text it is "os error 2".
  if (os_error == 0) return text;
  if (text.empty()) return "os error " + std::to_string(os_error);
  return text + " (os error " + std::to_string(os_error) + ")";
}

IoError io_error(IoErrorKind kind, std::string_view text, std::uint32_t os_error) {
  // The last member is left value-initialized.
  return IoError{kind, std::string(text), os_error, {}};
}

}  // namespace common
