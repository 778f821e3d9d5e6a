#include "managed_v3/transport/frame.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/async/runtime.h"
#include "managed_v3/transport/memory_stream.h"

namespace managed_v3::transport {
namespace {

using std::chrono::steady_clock;

std::string length_prefix(std::uint32_t n) {
  return std::string{static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                     static_cast<char>((n >> 16) & 0xFF), static_cast<char>((n >> 24) & 0xFF)};
}

constexpr std::size_t kOrdinary = 8 * 1024 * 1024;
constexpr std::size_t kOverflow = 64 * 1024;

class Frames : public testing::Test {
 protected:
  // Runs one operation to its end on the test's scheduler.
  template <class T>
  T run(common::async::Awaitable<T> operation) {
    std::optional<T> out;
    common::async::asio::co_spawn(
        runtime_.context(),
        [&]() -> common::async::Awaitable<void> { out.emplace(co_await std::move(operation)); },
        common::async::asio::detached);
    runtime_.context().restart();
    runtime_.context().run();
    EXPECT_TRUE(out.has_value());
    return std::move(*out);
  }

  common::IoResult<std::string> read(std::size_t limit, Deadline deadline = steady_clock::now() +
                                                                            std::chrono::hours(1)) {
    return run(read_frame(stream_, limit, deadline));
  }
  common::IoResult<void> write(std::string_view body,
                               Deadline deadline = steady_clock::now() + std::chrono::hours(1)) {
    return run(write_frame(stream_, body, deadline));
  }
  static void expect_error(const common::IoResult<std::string>& result, std::string_view text) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text, text);
  }

  common::async::Runtime runtime_{1};
  MemoryStream stream_{runtime_.executor()};
};

TEST_F(Frames, ReadsExactlyTheAnnouncedBody) {
  stream_.push_input(length_prefix(7) + R"({"a":1}trailing bytes)");
  const auto body = read(kOrdinary);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, R"({"a":1})");
  EXPECT_EQ(stream_.consumed(), 4u + 7u);
}

TEST_F(Frames, ReadsAcrossManySmallChunks) {
  const std::string frame = length_prefix(3) + "[1]";
  for (char c : frame) stream_.push_input(std::string(1, c));
  const auto body = read(kOrdinary);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, "[1]");
}

struct LengthCase {
  std::uint32_t length;
  std::size_t limit;
  bool accepted;
};

void PrintTo(const LengthCase& c, std::ostream* os) {
  *os << c.length << " of " << c.limit;
}

class FrameLengths : public Frames, public testing::WithParamInterface<LengthCase> {};

TEST_P(FrameLengths, AreCheckedBeforeAnyBodyByteIsRead) {
  const auto [length, limit, accepted] = GetParam();
  stream_.push_input(length_prefix(length));
  if (accepted) stream_.push_input(std::string(length, ' '));
  const auto body = read(limit);
  if (accepted) {
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(body->size(), length);
  } else {
    expect_error(body, "invalid_frame");
    EXPECT_EQ(body.error().kind, common::IoErrorKind::invalid_data);
    EXPECT_EQ(stream_.consumed(), 4u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Limits, FrameLengths,
    testing::Values(LengthCase{0, kOrdinary, false}, LengthCase{1, kOrdinary, true},
                    LengthCase{8388608, kOrdinary, true}, LengthCase{8388609, kOrdinary, false},
                    LengthCase{65536, kOverflow, true}, LengthCase{65537, kOverflow, false},
                    LengthCase{8388609, 2 * kOrdinary, false},
                    LengthCase{0xFFFFFFFF, kOrdinary, false}));

TEST_F(Frames, EndOfStreamIsABrokenFrame) {
  stream_.push_input(length_prefix(10));
  expect_error(read(kOrdinary), "invalid_frame");

  MemoryStream partial_prefix(runtime_.executor());
  partial_prefix.push_input(std::string("\x05\x00", 2));
  expect_error(
      run(read_frame(partial_prefix, kOrdinary, steady_clock::now() + std::chrono::hours(1))),
      "invalid_frame");

  MemoryStream nothing(runtime_.executor());
  expect_error(run(read_frame(nothing, kOrdinary, steady_clock::now() + std::chrono::hours(1))),
               "invalid_frame");
}

TEST_F(Frames, SilentPeerRunsIntoTheDeadline) {
  stream_.set_end_after_input(false);
  // The read must be waiting when the deadline cancels it. A test thread descheduled past the
  // deadline before the read began gets the error without a wait: it tries again with a longer
  // deadline.
  for (const auto wait : {std::chrono::milliseconds(100), std::chrono::milliseconds(1000),
                          std::chrono::milliseconds(10000)}) {
    const auto body = read(kOrdinary, steady_clock::now() + wait);
    expect_error(body, "request_deadline_exceeded_reconcile_status");
    EXPECT_EQ(body.error().kind, common::IoErrorKind::timed_out);
    if (stream_.cancel_count() >= 1) return;
  }
  ADD_FAILURE() << "the deadline never cancelled a waiting read";
}

TEST_F(Frames, DeadlineAlsoCoversTheBody) {
  stream_.set_end_after_input(false);
  stream_.push_input(length_prefix(10) + "[[");
  expect_error(read(kOrdinary, steady_clock::now() + std::chrono::milliseconds(1)),
               "request_deadline_exceeded_reconcile_status");
}

TEST_F(Frames, BodyMustPassTheNestingPolicy) {
  const std::string deep = std::string(17, '[') + std::string(17, ']');
  stream_.push_input(length_prefix(static_cast<std::uint32_t>(deep.size())) + deep);
  expect_error(read(kOrdinary), "invalid_frame");
}

TEST_F(Frames, WritesLengthThenBody) {
  stream_.set_write_chunk(1);
  ASSERT_TRUE(write(R"({"type":"done"})").ok());
  EXPECT_EQ(stream_.output(), length_prefix(15) + R"({"type":"done"})");
}

TEST_F(Frames, WholeFrameGoesOutInOneWrite) {
  ASSERT_TRUE(write(R"({"type":"done"})").ok());
  EXPECT_EQ(stream_.output(), length_prefix(15) + R"({"type":"done"})");
  EXPECT_EQ(stream_.write_calls(), 1u);
}

TEST_F(Frames, WriteThatAcceptsNothingFails) {
  stream_.set_write_chunk(0);
  const auto result = write("{}");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text, "pipe_write_failed_reconcile_status");
  EXPECT_EQ(result.error().kind, common::IoErrorKind::broken_pipe);
}

TEST_F(Frames, WriteErrorFails) {
  stream_.fail_writes_after(6);
  const auto result = write("{\"a\":1}");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text, "pipe_write_failed_reconcile_status");
}

TEST_F(Frames, StalledWriteRunsIntoTheDeadline) {
  stream_.stall_writes();
  const auto result = write("{}", steady_clock::now() + std::chrono::milliseconds(1));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text, "request_deadline_exceeded_reconcile_status");
}

TEST_F(Frames, RefusesToWriteAnEmptyOrOversizedBody) {
  EXPECT_FALSE(write("").ok());
  EXPECT_FALSE(write(std::string(kOrdinary + 1, ' ')).ok());
  EXPECT_TRUE(stream_.output().empty());
}

}  // namespace
}  // namespace managed_v3::transport
