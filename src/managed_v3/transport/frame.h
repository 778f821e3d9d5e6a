#pragma once
// Frames: a 4-byte little-endian body length, then 1 byte up to the limit of UTF-8 JSON. One
// request frame and one reply frame per connection; bytes after a request's body are never read.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/async/asio.h"
#include "common/async/clock.h"
#include "common/io_error.h"
#include "managed_v3/transport/byte_stream.h"

namespace managed_v3::transport {

// An instant of the clock a frame is read or written by: the caller's, so that a frame's deadline
// runs on the same time as every other limit of the connection.
using Deadline = common::async::Clock::Instant;
// A frame bounded only by what its caller races it against.
inline constexpr Deadline kNoDeadline = Deadline::max();

// Every frame limit is capped here; the service never reads or sends more.
inline constexpr std::size_t kMaxFrameBody = 8 * 1024 * 1024;
inline constexpr std::size_t kFrameLengthSize = 4;

// Reads one frame and returns its body of exactly N bytes, after the nesting check. The length is
// checked against min(limit, 8 MiB) before any body buffer exists. Fails with "invalid_frame"
// (length 0 or above the limit, a read error, the end of the stream before the frame is
// complete, a nesting failure) or, once `clock` reaches the deadline, with
// "request_deadline_exceeded_reconcile_status".
common::async::Awaitable<common::IoResult<std::string>> read_frame(ByteStream& stream,
                                                                   std::size_t limit,
                                                                   common::async::Clock& clock,
                                                                   Deadline deadline);

// Writes the length and the body as one frame, until every byte is accepted. Fails with
// "pipe_write_failed_reconcile_status" (a write error, or a write that accepts no bytes),
// "request_deadline_exceeded_reconcile_status" once `clock` reaches the deadline, or
// "invalid_frame" for an empty body or one above 8 MiB (nothing is written then).
common::async::Awaitable<common::IoResult<void>> write_frame(ByteStream& stream,
                                                             std::string_view body,
                                                             common::async::Clock& clock,
                                                             Deadline deadline);

}  // namespace managed_v3::transport
