/*
 * Turns start-up stages into names, text and input/output errors that carry the stage, and reads
 * the stage back out of such an error; also renders a listener error as text.
 */
#include "managed_v3/server/errors.h"

namespace managed_v3::server {

std::string_view debug_name(StartupStage stage) {
  switch (stage) {
    case StartupStage::QueryAccess:
      return "QueryAccess";
    case StartupStage::PrivateStore:
      return "PrivateStore";
    case StartupStage::DiagnosticLog:
      return "DiagnosticLog";
    case StartupStage::Runtime:
      return "Runtime";
    case StartupStage::Pipe:
      return "Pipe";
    case StartupStage::AlreadyInitialized:
      return "AlreadyInitialized";
  }
  // Reached only for a value outside the enumerators, such as one cast from an arbitrary number.
  return "Unknown";
}

std::string text(StartupStage stage) {
  // E.g. StartupStage::Pipe gives "managed_v3_startup_stage:1205".
  return "managed_v3_startup_stage:" + std::to_string(static_cast<unsigned>(stage));
}

common::IoError startup_failure(StartupStage stage) {
  common::IoError error = common::io_error(common::IoErrorKind::other, text(stage));
  error.inner = stage;
  return error;
}

std::optional<StartupStage> startup_stage_of(const common::IoError& error) {
  // The pointer form of any_cast yields null when inner is empty or holds another type, so such
  // errors give nullopt.
  if (const auto* stage = std::any_cast<StartupStage>(&error.inner)) return *stage;
  return std::nullopt;
}

std::string ListenerError::text() const {
  if (kind_ == Kind::Io) return "IO error: " + io_.to_string();
  return "Configuration error: " + configuration_;
}

}  // namespace managed_v3::server
