#include "managed_v3/transport/frame.h"

#include <array>
#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include "managed_v3/policy/frame_errors.h"
#include "managed_v3/policy/json_nesting.h"

namespace managed_v3::transport {

namespace {

namespace asio = common::async::asio;
using common::async::Awaitable;

// Cancels the stream's pending operation when the deadline passes. Single-threaded: the timer's
// handler and the frame operation run on the same scheduler.
class DeadlineGuard {
 public:
  DeadlineGuard(const common::async::Executor& executor, ByteStream& stream, Deadline deadline)
      : timer_(executor, deadline), state_(std::make_shared<State>(State{&stream, false})) {
    timer_.async_wait([state = state_](const boost::system::error_code& ec) {
      if (ec || state->stream == nullptr) return;
      state->expired = true;
      state->stream->cancel();
    });
  }
  DeadlineGuard(const DeadlineGuard&) = delete;
  DeadlineGuard& operator=(const DeadlineGuard&) = delete;
  ~DeadlineGuard() {
    // A handler already queued must not touch the stream once the operation is over.
    state_->stream = nullptr;
    timer_.cancel();
  }

  // True once the deadline has passed (also when the timer's handler has not run yet).
  bool expired() const {
    return state_->expired || std::chrono::steady_clock::now() >= timer_.expiry();
  }

 private:
  struct State {
    ByteStream* stream;
    bool expired;
  };
  asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

// Fills `buffer` completely. Fails with invalid_frame, or with the deadline error.
Awaitable<common::IoResult<void>> read_exact(ByteStream& stream, std::span<char> buffer,
                                             const DeadlineGuard& deadline) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    if (deadline.expired()) co_return common::fail(policy::request_deadline_exceeded());
    auto read = co_await stream.read_some(buffer.subspan(filled));
    if (!read.ok() || *read == 0 || *read > buffer.size() - filled) {
      // A read cut short by the deadline is a time-out; any other error and the end of the
      // stream are just a broken frame.
      if (deadline.expired()) co_return common::fail(policy::request_deadline_exceeded());
      co_return common::fail(policy::invalid_frame());
    }
    filled += *read;
  }
  co_return common::IoResult<void>{};
}

Awaitable<common::IoResult<void>> write_all(ByteStream& stream, std::span<const char> bytes,
                                            const DeadlineGuard& deadline) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    if (deadline.expired()) co_return common::fail(policy::request_deadline_exceeded());
    auto wrote = co_await stream.write_some(bytes.subspan(written));
    if (!wrote.ok() || *wrote == 0 || *wrote > bytes.size() - written) {
      if (deadline.expired()) co_return common::fail(policy::request_deadline_exceeded());
      co_return common::fail(policy::pipe_write_failed());
    }
    written += *wrote;
  }
  co_return common::IoResult<void>{};
}

}  // namespace

Awaitable<common::IoResult<std::string>> read_frame(ByteStream& stream, std::size_t limit,
                                                    Deadline deadline) {
  const DeadlineGuard guard(co_await asio::this_coro::executor, stream, deadline);
  std::array<char, kFrameLengthSize> prefix{};
  if (auto read = co_await read_exact(stream, prefix, guard); !read.ok()) {
    co_return common::fail(std::move(read).error());
  }
  std::uint32_t length = 0;
  for (std::size_t i = 0; i < kFrameLengthSize; ++i) {
    length |= static_cast<std::uint32_t>(static_cast<unsigned char>(prefix[i])) << (8 * i);
  }
  const std::size_t effective_limit = limit < kMaxFrameBody ? limit : kMaxFrameBody;
  if (length == 0 || length > effective_limit) co_return common::fail(policy::invalid_frame());

  std::string body;
  try {
    body.assign(length, '\0');
  } catch (const std::bad_alloc&) {
    co_return common::fail(policy::invalid_frame());
  }
  if (auto read = co_await read_exact(stream, body, guard); !read.ok()) {
    co_return common::fail(std::move(read).error());
  }
  if (auto nesting = policy::check_json_nesting(body); !nesting.ok()) {
    co_return common::fail(std::move(nesting).error());
  }
  co_return body;
}

Awaitable<common::IoResult<void>> write_frame(ByteStream& stream, std::string_view body,
                                              Deadline deadline) {
  if (body.empty() || body.size() > kMaxFrameBody) co_return common::fail(policy::invalid_frame());
  const DeadlineGuard guard(co_await asio::this_coro::executor, stream, deadline);
  // The length and the body go out together: one write, and one completion to wait for, for
  // every frame that the pipe takes at once.
  std::string frame;
  try {
    frame.reserve(kFrameLengthSize + body.size());
  } catch (const std::bad_alloc&) {
    co_return common::fail(policy::pipe_write_failed());
  }
  const auto length = static_cast<std::uint32_t>(body.size());
  for (std::size_t i = 0; i < kFrameLengthSize; ++i) {
    frame.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
  }
  frame.append(body);
  co_return co_await write_all(stream, frame, guard);
}

}  // namespace managed_v3::transport
