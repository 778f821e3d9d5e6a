#pragma once
// The failures of the installer's service client. Every failure is one ClientError, which holds
// exactly one of: a plain text, an input/output error, or one of the typed errors below. Callers
// tell failures apart by the text (what finally reaches the installer's records) and, where a
// decision depends on it, by asking which typed error the value holds (`as<T>()`).
//
// Texts ending in "_reconcile_status" name failures after which the request may already have
// reached the service.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "common/error_chain.h"
#include "common/io_error.h"
#include "common/result.h"
#include "managed_v3/protocol/error_code.h"

namespace managed_v3::client {

inline constexpr std::string_view kStartTimeoutText = "verified_v3_start_timeout";
inline constexpr std::string_view kPipeOpenUnverifiedText = "pipe_open_unverified";
inline constexpr std::string_view kRequestIdExhaustedText = "request_id_exhausted";
inline constexpr std::string_view kInvalidResponseText = "invalid_v3_response";
inline constexpr std::string_view kInconsistentResponseText = "inconsistent_v3_response";
inline constexpr std::string_view kUnexpectedResponseText = "unexpected_v3_response";
inline constexpr std::string_view kInstanceChangedText =
    "service_instance_changed_reconcile_status";
inline constexpr std::string_view kIncompatibleProtocolText = "incompatible_v3_protocol";
inline constexpr std::string_view kCapabilitiesRequiredText = "verified_v3_capabilities_required";

// The protocol error code as the installer's texts show it: "service_rejected:" and the code's
// variant name (InvalidManagedSpec to StaleOperation).
std::string_view variant_name(ErrorCode code);
std::string rejection_text(ErrorCode code);

// Why a freshly started service is not running.
struct StartupError {
  enum class Kind : std::uint8_t { scm_query, stopped_win32, stopped_specific, not_running };
  Kind kind = Kind::not_running;
  // scm_query: the Windows error (signed); stopped_win32: the Win32 exit code; stopped_specific:
  // the service-specific exit code; not_running: 0.
  std::int64_t code = 0;

  static StartupError scm_query(std::int32_t error) { return {Kind::scm_query, error}; }
  static StartupError stopped_win32(std::uint32_t exit_code) {
    return {Kind::stopped_win32, exit_code};
  }
  static StartupError stopped_specific(std::uint32_t exit_code) {
    return {Kind::stopped_specific, exit_code};
  }
  static StartupError not_running() { return {Kind::not_running, 0}; }

  std::string display() const;  // "startup_scm_query_failed:5", "startup_service_not_running"
  std::string debug() const;    // "ScmQuery(5)", "NotRunning"
  bool operator==(const StartupError&) const = default;
};

// The service answered the capabilities request with an error reply.
struct CapabilityRefusal {
  ErrorCode code = ErrorCode::Internal;
  std::string display() const { return rejection_text(code); }
  std::string debug() const;  // "CapabilityRefusal(Busy)"
};

// The service speaks another protocol, or lacks a capability the installer needs.
struct IncompatibleError {
  std::string text;  // kIncompatibleProtocolText or kCapabilitiesRequiredText
  std::string display() const { return text; }
  std::string debug() const;  // IncompatibleError("incompatible_v3_protocol")
};

// Owner operations were required and the service does not announce "owner_ops_v1".
struct OwnerOpsUnsupported {
  std::string display() const { return "owner_ops_unsupported"; }
  std::string debug() const { return "OwnerOpsUnsupported"; }
};

// The pipe could not be opened: the open's input/output error, with its Windows code.
struct PipeConnectError {
  common::IoError error;
  std::string display() const;  // "v3_pipe_connect_failed:2"
  std::string debug() const;    // PipeConnectError(...the input/output error's debug form...)
  // ERROR_FILE_NOT_FOUND (no listening instance yet) or ERROR_PIPE_BUSY (all instances busy).
  bool retryable() const;
};

// The debug form of an input/output error: its kind, text and Windows code.
std::string io_debug(const common::IoError& error);

class ClientError {
 public:
  using Value = std::variant<common::ErrorChain, common::IoError, StartupError, CapabilityRefusal,
                             ErrorCode, IncompatibleError, OwnerOpsUnsupported, PipeConnectError>;

  // A plain text error.
  explicit ClientError(std::string_view text) : value_(common::ErrorChain(std::string(text))) {}
  ClientError(common::IoError error) : value_(std::move(error)) {}
  ClientError(StartupError error) : value_(error) {}
  ClientError(CapabilityRefusal error) : value_(error) {}
  ClientError(ErrorCode code) : value_(code) {}
  ClientError(IncompatibleError error) : value_(std::move(error)) {}
  ClientError(OwnerOpsUnsupported error) : value_(error) {}
  ClientError(PipeConnectError error) : value_(std::move(error)) {}

  // The display text: the outermost text of a plain error, an input/output error's text (with
  // its Windows code), or the typed error's display form.
  std::string text() const;
  std::string debug() const;

  template <class T>
  const T* as() const {
    return std::get_if<T>(&value_);
  }
  const Value& value() const { return value_; }

  // A plain text error with exactly this text.
  bool is_text(std::string_view text) const;
  // A PipeConnectError for ERROR_FILE_NOT_FOUND or ERROR_PIPE_BUSY: the only failures of a pipe
  // open worth another attempt.
  bool is_retryable_open_failure() const;

 private:
  Value value_;
};

template <class T>
using ClientResult = common::Result<T, ClientError>;

inline common::Failure<ClientError> fail_text(std::string_view text) {
  return common::fail(ClientError(text));
}

}  // namespace managed_v3::client
