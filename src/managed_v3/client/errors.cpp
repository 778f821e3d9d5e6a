/*
 * Turns the client's failures into text. Each typed error has a display form, which reaches the
 * installer's records, and a debug form, and ClientError forwards to whichever form matches the
 * alternative it holds. Protocol error codes get their variant names from a table indexed by the
 * enum's numeric value. A pipe-open failure counts as retryable only for two Windows codes.
 */
#include "managed_v3/client/errors.h"

#include <array>

namespace managed_v3::client {
namespace {

// Indexed by the ErrorCode's numeric value, so the order of these names must follow the order of
// the enum's values; if the two differ, codes get the wrong names with no error raised.
constexpr std::array<std::string_view, kErrorCodeCount> kVariantNames = {
    "InvalidManagedSpec",
    "UnsupportedManagedTransport",
    "UnsupportedProtocol",
    "UnsupportedSchema",
    "InvalidFrame",
    "Busy",
    "InstanceConflict",
    "GenerationConflict",
    "IntentConflict",
    "NotReady",
    "InvalidNode",
    "IdentityRejected",
    "LeaseExpired",
    "NotLeaseOwner",
    "ClientIdentityRejected",
    "UnsafeStorage",
    "ResourceMismatch",
    "CoreFailed",
    "ControllerFailed",
    "Cancelled",
    "DeadlineExceeded",
    "Internal",
    "StaleOperation",
};

constexpr std::uint32_t kErrorFileNotFound = 2;
constexpr std::uint32_t kErrorPipeBusy = 231;

}  // namespace

std::string_view variant_name(ErrorCode code) {
  const auto index = static_cast<std::size_t>(code);
  // A value past the table, such as a number cast into ErrorCode, is shown as entry 21,
  // "Internal", instead of being read out of bounds.
  return index < kVariantNames.size() ? kVariantNames[index] : kVariantNames[21];
}

std::string rejection_text(ErrorCode code) {
  // ErrorCode::Busy, for instance, gives "service_rejected:Busy".
  return "service_rejected:" + std::string(variant_name(code));
}

std::string StartupError::display() const {
  // not_running breaks out to the shared return below, so a Kind value outside the four also ends
  // there.
  switch (kind) {
    case Kind::scm_query:
      return "startup_scm_query_failed:" + std::to_string(code);
    case Kind::stopped_win32:
      // `code` is a signed 64-bit field, so an unsigned exit code keeps its value: exit code
      // 4294967295 prints as 4294967295, not -1.
      return "startup_service_stopped_win32:" + std::to_string(code);
    case Kind::stopped_specific:
      return "startup_service_stopped_specific:" + std::to_string(code);
    case Kind::not_running:
      break;
  }
  return "startup_service_not_running";
}

std::string StartupError::debug() const {
  switch (kind) {
    case Kind::scm_query:
      return "ScmQuery(" + std::to_string(code) + ")";
    case Kind::stopped_win32:
      return "StoppedWin32(" + std::to_string(code) + ")";
    case Kind::stopped_specific:
      return "StoppedSpecific(" + std::to_string(code) + ")";
    case Kind::not_running:
      break;
  }
  return "NotRunning";
}

std::string CapabilityRefusal::debug() const {
  return "CapabilityRefusal(" + std::string(variant_name(code)) + ")";
}

std::string IncompatibleError::debug() const {
  return "IncompatibleError(\"" + text + "\")";
}

std::string PipeConnectError::display() const {
  // The code as Windows' signed error value.
  return "v3_pipe_connect_failed:" + std::to_string(static_cast<std::int32_t>(error.os_error));
}

std::string PipeConnectError::debug() const {
  return "PipeConnectError(" + io_debug(error) + ")";
}

bool PipeConnectError::retryable() const {
  // Every other code, zero included, is final.
  return error.os_error == kErrorFileNotFound || error.os_error == kErrorPipeBusy;
}

std::string io_debug(const common::IoError& error) {
  // For example: IoError { kind: <kind name>, text: "<text>", os_error: 2 }.
  return "IoError { kind: " + std::string(common::kind_name(error.kind)) + ", text: \"" +
         error.text + "\", os_error: " + std::to_string(error.os_error) + " }";
}

std::string ClientError::text() const {
  // ErrorCode has no display member, so it takes its own branch; the last branch serves the five
  // typed structs, each of which has display().
  return std::visit(
      [](const auto& held) -> std::string {
        using T = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<T, common::ErrorChain>) {
          return held.text();
        } else if constexpr (std::is_same_v<T, common::IoError>) {
          return held.to_string();
        } else if constexpr (std::is_same_v<T, ErrorCode>) {
          return rejection_text(held);
        } else {
          return held.display();
        }
      },
      value_);
}

std::string ClientError::debug() const {
  return std::visit(
      [](const auto& held) -> std::string {
        using T = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<T, common::ErrorChain>) {
          return held.debug();
        } else if constexpr (std::is_same_v<T, common::IoError>) {
          return io_debug(held);
        } else if constexpr (std::is_same_v<T, ErrorCode>) {
          return std::string(variant_name(held));
        } else {
          return held.debug();
        }
      },
      value_);
}

// Only a plain-text error can match; a typed error whose display form happens to equal `text` does
// not.
bool ClientError::is_text(std::string_view text) const {
  const auto* chain = as<common::ErrorChain>();
  return chain != nullptr && chain->text() == text;
}

bool ClientError::is_retryable_open_failure() const {
  const auto* open = as<PipeConnectError>();
  return open != nullptr && open->retryable();
}

}  // namespace managed_v3::client
