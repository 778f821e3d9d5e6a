/*
 * An in-memory ByteStream for tests. Reads drain queued input chunks, and writes append to output
 * with an optional chunk size and failure point. A read or write that has nothing to do parks on a
 * timer until cancel() wakes it with an interrupted error. Counters record writes, cancels and the
 * bytes consumed.
 */
#include "managed_v3/transport/memory_stream.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace managed_v3::transport {

namespace asio = common::async::asio;
using common::async::Awaitable;

// The timer starts at the far future, so a stall ends only when cancel() is called.
MemoryStream::MemoryStream(const common::async::Executor& executor)
    : stall_(executor, std::chrono::steady_clock::time_point::max()) {}

Awaitable<common::IoResult<std::size_t>> MemoryStream::wait_for_cancel() {
  // Re-arming the timer before each wait makes every stall last until the next cancel.
  stall_.expires_at(std::chrono::steady_clock::time_point::max());
  co_await stall_.async_wait(common::async::as_tuple_awaitable);
  co_return common::fail(common::io_error(common::IoErrorKind::interrupted, "cancelled"));
}

Awaitable<common::IoResult<std::size_t>> MemoryStream::read_some(std::span<char> buffer) {
  // With no input left, end_after_input_ gives end of stream (0); otherwise the read stalls like a
  // pipe with no data.
  if (input_.empty()) {
    if (end_after_input_) co_return std::size_t{0};
    co_return co_await wait_for_cancel();
  }
  std::string& chunk = input_.front();
  // A chunk larger than the buffer is split: a 4-byte buffer and chunk "abcdef" take "abcd" and
  // leave "ef" at the front.
  const std::size_t n = std::min(buffer.size(), chunk.size());
  std::memcpy(buffer.data(), chunk.data(), n);
  chunk.erase(0, n);
  if (chunk.empty()) input_.pop_front();
  consumed_ += n;
  co_return n;
}

Awaitable<common::IoResult<std::size_t>> MemoryStream::write_some(std::span<const char> bytes) {
  ++write_calls_;
  if (stall_writes_) co_return co_await wait_for_cancel();
  // With write_chunk_ 3, failure after 5 and 4 bytes already out, n becomes 1; the next call finds
  // 5 bytes out and fails with broken pipe.
  std::size_t n = std::min(bytes.size(), write_chunk_);
  if (write_failure_after_) {
    if (output_.size() >= *write_failure_after_) {
      co_return common::fail(common::io_error(common::IoErrorKind::broken_pipe, "broken pipe"));
    }
    n = std::min(n, *write_failure_after_ - output_.size());
  }
  output_.append(bytes.data(), n);
  co_return n;
}

void MemoryStream::cancel() {
  ++cancels_;
  stall_.cancel();
}

}  // namespace managed_v3::transport
