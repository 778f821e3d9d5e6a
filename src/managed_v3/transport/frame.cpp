#include "managed_v3/transport/frame.h"

#include <array>
#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include "common/async/select.h"
#include "managed_v3/policy/frame_errors.h"
#include "managed_v3/policy/json_nesting.h"

namespace managed_v3::transport {

namespace {

using common::async::Awaitable;
using common::async::Clock;

// The deadline of one frame, on its caller's clock.
struct FrameDeadline {
  Clock& clock;
  Deadline at;

  // True once the clock has reached the deadline (also before the cut below has run).
  bool passed() const { return clock.now() >= at; }
};

// Cuts the stream's pending read or write short once the clock reaches the deadline. A wait that
// is cancelled first (the frame ended in time) leaves the stream alone.
Awaitable<void> cut_short_at(const FrameDeadline& deadline, ByteStream& stream) {
  auto slept = co_await deadline.clock.sleep_until(deadline.at);
  if (slept.ok()) stream.cancel();
}

// Runs a frame's reads or writes against its deadline. A step that ends on the same turn as the
// cut still gives its own result: a frame complete at the deadline stands, and a read or write
// that the cut ended reports the deadline itself.
template <class T>
Awaitable<common::IoResult<T>> within(const FrameDeadline& deadline, ByteStream& stream,
                                      Awaitable<common::IoResult<T>> step) {
  if (deadline.at == kNoDeadline) co_return co_await std::move(step);
  auto cut = cut_short_at(deadline, stream);
  auto racing = common::async::select(std::move(step), std::move(cut));
  auto raced = co_await std::move(racing);
  if (!raced || raced->index() != 0) co_return common::fail(policy::request_deadline_exceeded());
  co_return std::move(std::get<0>(*raced));
}

// Fills `buffer` completely. Fails with invalid_frame, or with the deadline error.
Awaitable<common::IoResult<void>> read_exact(ByteStream& stream, std::span<char> buffer,
                                             const FrameDeadline& deadline) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    if (deadline.passed()) co_return common::fail(policy::request_deadline_exceeded());
    auto read = co_await stream.read_some(buffer.subspan(filled));
    if (!read.ok() || *read == 0 || *read > buffer.size() - filled) {
      // A read cut short by the deadline is a time-out; any other error and the end of the
      // stream are just a broken frame.
      if (deadline.passed()) co_return common::fail(policy::request_deadline_exceeded());
      co_return common::fail(policy::invalid_frame());
    }
    filled += *read;
  }
  co_return common::IoResult<void>{};
}

Awaitable<common::IoResult<void>> write_all(ByteStream& stream, std::string frame,
                                            const FrameDeadline& deadline) {
  const std::span<const char> bytes(frame);
  std::size_t written = 0;
  while (written < bytes.size()) {
    if (deadline.passed()) co_return common::fail(policy::request_deadline_exceeded());
    auto wrote = co_await stream.write_some(bytes.subspan(written));
    if (!wrote.ok() || *wrote == 0 || *wrote > bytes.size() - written) {
      if (deadline.passed()) co_return common::fail(policy::request_deadline_exceeded());
      co_return common::fail(policy::pipe_write_failed());
    }
    written += *wrote;
  }
  co_return common::IoResult<void>{};
}

// Reads the length, checks it against the limit and only then reads the body.
Awaitable<common::IoResult<std::string>> read_length_and_body(ByteStream& stream, std::size_t limit,
                                                              const FrameDeadline& deadline) {
  std::array<char, kFrameLengthSize> prefix{};
  if (auto read = co_await read_exact(stream, prefix, deadline); !read.ok()) {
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
  if (auto read = co_await read_exact(stream, body, deadline); !read.ok()) {
    co_return common::fail(std::move(read).error());
  }
  if (auto nesting = policy::check_json_nesting(body); !nesting.ok()) {
    co_return common::fail(std::move(nesting).error());
  }
  co_return body;
}

}  // namespace

Awaitable<common::IoResult<std::string>> read_frame(ByteStream& stream, std::size_t limit,
                                                    Clock& clock, Deadline at) {
  const FrameDeadline deadline{clock, at};
  auto reading = read_length_and_body(stream, limit, deadline);
  auto bounded = within(deadline, stream, std::move(reading));
  co_return co_await std::move(bounded);
}

Awaitable<common::IoResult<void>> write_frame(ByteStream& stream, std::string_view body,
                                              Clock& clock, Deadline at) {
  if (body.empty() || body.size() > kMaxFrameBody) co_return common::fail(policy::invalid_frame());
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
  const FrameDeadline deadline{clock, at};
  auto writing = write_all(stream, std::move(frame), deadline);
  auto bounded = within(deadline, stream, std::move(writing));
  co_return co_await std::move(bounded);
}

}  // namespace managed_v3::transport
