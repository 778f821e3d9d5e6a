#pragma once
// The connected byte stream a frame travels on: the service's named pipe instance, the
// installer's pipe client, or an in-memory stream in tests.

#include <cstddef>
#include <span>

#include "common/async/asio.h"
#include "common/io_error.h"

namespace managed_v3::transport {

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Reads at least one byte into `buffer` (never empty), or 0 at the end of the stream.
  virtual common::async::Awaitable<common::IoResult<std::size_t>> read_some(
      std::span<char> buffer) = 0;
  // Writes some of `bytes` (never empty) and returns how many were accepted.
  virtual common::async::Awaitable<common::IoResult<std::size_t>> write_some(
      std::span<const char> bytes) = 0;
  // Ends the pending read or write at once with an error; used when a deadline passes. Called
  // on the scheduler's thread.
  virtual void cancel() = 0;
};

}  // namespace managed_v3::transport
