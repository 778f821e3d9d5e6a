/*
 * Builds the three input/output errors of the frame policy. Each one pairs a single error kind
 * with its fixed text from the header.
 */
#include "managed_v3/policy/frame_errors.h"

namespace managed_v3::policy {

common::IoError invalid_frame() {
  return common::io_error(common::IoErrorKind::invalid_data, kInvalidFrameText);
}

common::IoError request_deadline_exceeded() {
  return common::io_error(common::IoErrorKind::timed_out, kDeadlineText);
}

common::IoError pipe_write_failed() {
  return common::io_error(common::IoErrorKind::broken_pipe, kPipeWriteText);
}

}  // namespace managed_v3::policy
