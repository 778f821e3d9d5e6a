#pragma once
// An in-memory byte stream for tests and in-process peers. Reads hand out scripted chunks and
// then either end the stream or wait until cancelled; writes are recorded, optionally limited per
// call, refused or failed.

#include <cstddef>
#include <deque>
#include <optional>
#include <string>

#include "common/async/asio.h"
#include "managed_v3/transport/byte_stream.h"

namespace managed_v3::transport {

class MemoryStream : public ByteStream {
 public:
  explicit MemoryStream(const common::async::Executor& executor);

  // What the peer sends: each chunk is delivered by one or more reads, never merged.
  void push_input(std::string chunk) { input_.push_back(std::move(chunk)); }
  // After the last chunk: true ends the stream (reads return 0); false keeps the peer silent
  // (reads wait until cancelled).
  void set_end_after_input(bool end) { end_after_input_ = end; }

  // Each write accepts at most this many bytes (0 accepts none and so fails the frame).
  void set_write_chunk(std::size_t bytes) { write_chunk_ = bytes; }
  // Writes fail with a broken pipe once this many bytes have been accepted.
  void fail_writes_after(std::size_t bytes) { write_failure_after_ = bytes; }
  // Writes wait until cancelled.
  void stall_writes() { stall_writes_ = true; }

  const std::string& output() const { return output_; }
  // How many input bytes were consumed by reads.
  std::size_t consumed() const { return consumed_; }
  std::size_t cancel_count() const { return cancels_; }
  std::size_t write_calls() const { return write_calls_; }

  common::async::Awaitable<common::IoResult<std::size_t>> read_some(
      std::span<char> buffer) override;
  common::async::Awaitable<common::IoResult<std::size_t>> write_some(
      std::span<const char> bytes) override;
  void cancel() override;

 private:
  common::async::Awaitable<common::IoResult<std::size_t>> wait_for_cancel();

  common::async::asio::steady_timer stall_;
  std::deque<std::string> input_;
  bool end_after_input_ = true;
  std::size_t write_chunk_ = static_cast<std::size_t>(-1);
  std::optional<std::size_t> write_failure_after_;
  bool stall_writes_ = false;
  std::string output_;
  std::size_t consumed_ = 0;
  std::size_t cancels_ = 0;
  std::size_t write_calls_ = 0;
};

}  // namespace managed_v3::transport
