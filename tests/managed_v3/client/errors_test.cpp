/*
 * Checks how each client error prints and how it can be asked about. A table pairs each kind of
 * error with its display text and its debug text. Separate checks cover which pipe-open failures
 * count as retryable, and the typed lookup through as<T>() and is_text().
 */
#include "managed_v3/client/errors.h"

#include <gtest/gtest.h>

#include <string>

namespace managed_v3::client {
namespace {

// Builds an IoError of kind other, with empty text, carrying only the given operating-system code.
common::IoError os(std::uint32_t code) {
  return common::io_error(common::IoErrorKind::other, "", code);
}

// Each row states the text() form and the debug() form for one error value. The rows cover each
// startup variant, each service refusal, the protocol and owner errors, pipe connect failures and
// bare IO errors.
TEST(ClientError, DisplayAndDebugFormsOfEveryKind) {
  // The const array of this anonymous struct keeps each case self-contained, so adding a kind
  // means adding one row.
  const struct {
    ClientError error;
    std::string text;
    std::string debug;
  } cases[] = {
      {StartupError::scm_query(5), "startup_scm_query_failed:5", "ScmQuery(5)"},
      {StartupError::scm_query(-1), "startup_scm_query_failed:-1", "ScmQuery(-1)"},
      {StartupError::stopped_win32(0), "startup_service_stopped_win32:0", "StoppedWin32(0)"},
      {StartupError::stopped_specific(1204), "startup_service_stopped_specific:1204",
       "StoppedSpecific(1204)"},
      {StartupError::not_running(), "startup_service_not_running", "NotRunning"},
      {CapabilityRefusal{ErrorCode::ClientIdentityRejected},
       "service_rejected:ClientIdentityRejected", "CapabilityRefusal(ClientIdentityRejected)"},
      {ErrorCode::Busy, "service_rejected:Busy", "Busy"},
      {ErrorCode::InvalidManagedSpec, "service_rejected:InvalidManagedSpec", "InvalidManagedSpec"},
      {ErrorCode::StaleOperation, "service_rejected:StaleOperation", "StaleOperation"},
      {IncompatibleError{"incompatible_v3_protocol"}, "incompatible_v3_protocol",
       "IncompatibleError(\"incompatible_v3_protocol\")"},
      {OwnerOpsUnsupported{}, "owner_ops_unsupported", "OwnerOpsUnsupported"},
      {PipeConnectError{os(5)}, "v3_pipe_connect_failed:5",
       "PipeConnectError(IoError { kind: other, text: \"\", os_error: 5 })"},
      {PipeConnectError{os(0x80070005)}, "v3_pipe_connect_failed:-2147024891",
       "PipeConnectError(IoError { kind: other, text: \"\", os_error: 2147942405 })"},
      {PipeConnectError{common::io_error(common::IoErrorKind::timed_out, "late")},
       "v3_pipe_connect_failed:0",
       "PipeConnectError(IoError { kind: timed_out, text: \"late\", os_error: 0 })"},
      {ClientError(kStartTimeoutText), "verified_v3_start_timeout", "verified_v3_start_timeout"},
      {common::io_error(common::IoErrorKind::invalid_data, "invalid_frame"), "invalid_frame",
       "IoError { kind: invalid_data, text: \"invalid_frame\", os_error: 0 }"},
  };
  // Both forms are checked for every row, so a row whose text matches but whose debug form differs
  // still fails.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

// Only a PipeConnectError carrying code 2 or 231 is retryable. Code 5 and code 0 are not.
TEST(ClientError, OnlyAPipeOpenForFileNotFoundOrBusyIsRetryable) {
  EXPECT_TRUE(ClientError(PipeConnectError{os(2)}).is_retryable_open_failure());
  EXPECT_TRUE(ClientError(PipeConnectError{os(231)}).is_retryable_open_failure());
  EXPECT_FALSE(ClientError(PipeConnectError{os(5)}).is_retryable_open_failure());
  // Code 0 is what a kind-only IoError carries (see the timed_out row in the table), so it must
  // not be retryable.
  EXPECT_FALSE(ClientError(PipeConnectError{os(0)}).is_retryable_open_failure());
  // The same code outside a PipeConnectError, or only a kind, never counts.
  EXPECT_FALSE(ClientError(os(2)).is_retryable_open_failure());
  // The kind not_found alone does not make the failure retryable: the check reads the numeric
  // code, which is 0 here.
  EXPECT_FALSE(ClientError(PipeConnectError{common::io_error(common::IoErrorKind::not_found, "x")})
                   .is_retryable_open_failure());
}

// as<T>() returns a pointer to the held error when its type is T, and nullptr for any other type.
TEST(ClientError, TypedErrorsCanBeAskedFor) {
  const ClientError startup(StartupError::stopped_specific(1203));
  ASSERT_NE(startup.as<StartupError>(), nullptr);
  EXPECT_EQ(*startup.as<StartupError>(), StartupError::stopped_specific(1203));
  EXPECT_EQ(startup.as<PipeConnectError>(), nullptr);
  EXPECT_TRUE(ClientError(kPipeOpenUnverifiedText).is_text(kPipeOpenUnverifiedText));
  // is_text matches only an error built from that text. A Busy code whose display text is the same
  // string still answers false.
  EXPECT_FALSE(ClientError(ErrorCode::Busy).is_text("service_rejected:Busy"));
}

}  // namespace
}  // namespace managed_v3::client
