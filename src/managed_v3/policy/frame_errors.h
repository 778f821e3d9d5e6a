#pragma once
// The input/output errors of frames, the nesting policy and the bounded reply writer. Their
// texts stay inside the service: a client only sees its connection end.

#include <string_view>

#include "common/io_error.h"

namespace managed_v3::policy {

inline constexpr std::string_view kInvalidFrameText = "invalid_frame";
inline constexpr std::string_view kDeadlineText = "request_deadline_exceeded_reconcile_status";
inline constexpr std::string_view kPipeWriteText = "pipe_write_failed_reconcile_status";

// Invalid data: a frame, JSON text or reply that breaks the frame policy.
common::IoError invalid_frame();
// Timed out: a frame read or write that did not finish before its deadline.
common::IoError request_deadline_exceeded();
// Broken pipe: writing a reply frame failed or accepted no bytes.
common::IoError pipe_write_failed();

}  // namespace managed_v3::policy
