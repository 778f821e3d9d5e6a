/*
 * Builds the controller's IoErrors from the fixed texts. A refusal is a controller_failed error
 * with a Refused value stored in its inner std::any, which refused_status and debug_text read back
 * with any_cast.
 */
#include "managed_v3/controller/errors.h"

#include <any>

namespace managed_v3::controller {

using common::IoErrorKind;

std::string Refused::debug() const {
  return "Refused(" + std::to_string(status) + ")";
}

common::IoError controller_failed() {
  return common::io_error(IoErrorKind::other, kControllerFailed);
}

common::IoError deadline_exceeded() {
  return common::io_error(IoErrorKind::timed_out, kDeadlineExceeded);
}

common::IoError generation_cancelled() {
  return common::io_error(IoErrorKind::interrupted, kGenerationCancelled);
}

common::IoError refused(std::uint16_t status) {
  auto error = controller_failed();
  error.inner = Refused{status};
  return error;
}

// Any other inner payload, or none at all, gives nullopt.
std::optional<std::uint16_t> refused_status(const common::IoError& error) {
  if (const auto* r = std::any_cast<Refused>(&error.inner)) return r->status;
  return std::nullopt;
}

std::string debug_text(const common::IoError& error) {
  if (const auto* r = std::any_cast<Refused>(&error.inner)) return r->debug();
  return error.to_string();
}

}  // namespace managed_v3::controller
