/*
 * Exercises read_frame and write_frame, which carry a body after a four-byte little-endian length,
 * over an in-memory stream. The Frames fixture starts each operation on a test scheduler that runs
 * until nothing is ready, with a manual clock that moves only when advanced. An operation
 * therefore either ends inside run or is reported as not ended. ended_exactly_at steps the clock
 * to just before a deadline and then onto it, showing exactly when an operation gives up. The
 * cases cover length limits checked before any body byte, end of stream, deadlines over prefix and
 * body, the nesting policy, and writes that are split, fail or stall.
 */
#include "managed_v3/transport/frame.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/async/manual_clock.h"
#include "managed_v3/transport/memory_stream.h"
#include "tests/common/test_scheduler.h"

namespace managed_v3::transport {
namespace {

using std::chrono::milliseconds;

// Least significant byte first: 7 gives the bytes 07 00 00 00, and 0xFFFFFFFF gives four FF bytes.
std::string length_prefix(std::uint32_t n) {
  return std::string{static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                     static_cast<char>((n >> 16) & 0xFF), static_cast<char>((n >> 24) & 0xFF)};
}

// 8 MiB is 8388608 bytes and 64 KiB is 65536 bytes; the length rows probe exactly these values and
// one past them.
constexpr std::size_t kOrdinary = 8 * 1024 * 1024;
constexpr std::size_t kOverflow = 64 * 1024;

// Frames on a scheduler that runs until nothing is ready, and a clock that moves only when told.
class Frames : public testing::Test {
 protected:
  // Runs one operation until nothing is ready; it must have ended by then.
  template <class T>
  T run(common::async::Awaitable<T> operation) {
    // Nothing outside the scheduler moves the operation, so if it has not ended once the scheduler
    // is idle, it never will in this test.
    auto started = scheduler_.start(std::move(operation));
    scheduler_.run();
    EXPECT_TRUE(started.has_value()) << "the operation did not end by itself";
    // A pending operation becomes a failed value, so the caller's checks run against an error
    // instead of reading an empty result. T must be constructible from common::fail.
    return started.has_value() ? std::move(started.value()) : T(common::fail(not_ended()));
  }

  common::IoResult<std::string> read(std::size_t limit) {
    return run(read_frame(stream_, limit, clock_, kNoDeadline));
  }
  common::IoResult<void> write(std::string_view body) {
    return run(write_frame(stream_, body, clock_, kNoDeadline));
  }

  // Starts the operation with a deadline `limit` from now, and moves the clock to 1 ms before it
  // (the operation still waits) and then onto it (the operation has ended). Its result.
  template <class T>
  common::IoResult<T> ended_exactly_at(milliseconds limit,
                                       common::async::Awaitable<common::IoResult<T>> operation) {
    // With a limit of 2000 ms the clock moves 1999 ms, and the operation must still wait. It then
    // moves 1 ms more, and the operation must have ended.
    auto started = scheduler_.start(std::move(operation));
    scheduler_.run();
    clock_.advance(limit - milliseconds(1));
    scheduler_.run();
    EXPECT_FALSE(started.ended()) << "ended before its deadline";
    clock_.advance(milliseconds(1));
    scheduler_.run();
    EXPECT_TRUE(started.has_value()) << "not ended at its deadline";
    return started.has_value() ? std::move(started.value())
                               : common::IoResult<T>(common::fail(not_ended()));
  }

  static void expect_error(const common::IoResult<std::string>& result, std::string_view text) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text, text);
  }
  static void expect_deadline(const common::IoError& error) {
    EXPECT_EQ(error.text, "request_deadline_exceeded_reconcile_status");
    EXPECT_EQ(error.kind, common::IoErrorKind::timed_out);
  }
  static common::IoError not_ended() {
    return common::io_error(common::IoErrorKind::other, "not ended");
  }

  // Members start in declaration order, so scheduler_ exists before stream_ takes its executor.
  test_support::TestScheduler scheduler_;
  common::async::ManualClock clock_;
  MemoryStream stream_{scheduler_.executor()};
};

TEST_F(Frames, ReadsExactlyTheAnnouncedBody) {
  // The bytes after the seven-byte body stay unread: consumed is 4 + 7 = 11, so the reader takes
  // no more than the frame.
  stream_.push_input(length_prefix(7) + R"({"a":1}trailing bytes)");
  const auto body = read(kOrdinary);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, R"({"a":1})");
  EXPECT_EQ(stream_.consumed(), 4u + 7u);
}

TEST_F(Frames, ReadsAcrossManySmallChunks) {
  const std::string frame = length_prefix(3) + "[1]";
  // Each byte arrives as its own chunk, so both the prefix and the body must be assembled from
  // several reads.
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

// Names each row in test output, for example "65537 of 65536".
void PrintTo(const LengthCase& c, std::ostream* os) {
  *os << c.length << " of " << c.limit;
}

class FrameLengths : public Frames, public testing::WithParamInterface<LengthCase> {};

// Every row sends its whole body (up to 9 MiB of a larger announced one): a reader that let a
// length past its cap through would take that body, and must not.
TEST_P(FrameLengths, AreCheckedBeforeAnyBodyByteIsRead) {
  const auto [length, limit, accepted] = GetParam();
  constexpr std::size_t kLargestBodySent = 9 * 1024 * 1024;
  stream_.push_input(length_prefix(length));
  // For the 0xFFFFFFFF row only 9 MiB of spaces are sent. That is still more than any cap, so a
  // reader that skipped the check would find body bytes to take.
  stream_.push_input(std::string(std::min<std::size_t>(length, kLargestBodySent), ' '));
  const auto body = read(limit);
  if (accepted) {
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(body->size(), length);
  } else {
    ASSERT_FALSE(body.ok()) << "a body of " << body->size() << " bytes was taken";
    EXPECT_EQ(body.error().text, "invalid_frame");
    EXPECT_EQ(body.error().kind, common::IoErrorKind::invalid_data);
    // Only the four prefix bytes were consumed, so the length was refused before any body byte was
    // read.
    EXPECT_EQ(stream_.consumed(), 4u);
  }
}

// Zero is refused, and one byte up to the limit itself is accepted. One past the limit is refused.
// The row with a 16 MiB limit still refuses 8388609, so these rows expect an 8 MiB ceiling
// whatever limit is passed.
INSTANTIATE_TEST_SUITE_P(
    Limits, FrameLengths,
    testing::Values(LengthCase{0, kOrdinary, false}, LengthCase{1, kOrdinary, true},
                    LengthCase{8388608, kOrdinary, true}, LengthCase{8388609, kOrdinary, false},
                    LengthCase{65536, kOverflow, true}, LengthCase{65537, kOverflow, false},
                    LengthCase{8388609, 2 * kOrdinary, false},
                    LengthCase{0xFFFFFFFF, kOrdinary, false}));

TEST_F(Frames, EndOfStreamIsABrokenFrame) {
  stream_.push_input(length_prefix(10));
  // The prefix announces 10 bytes, but the stream ends with none of them.
  expect_error(read(kOrdinary), "invalid_frame");

  // Also with a deadline that has not come.
  MemoryStream partial_prefix(scheduler_.executor());
  // Only two of the four prefix bytes arrive. The deadline is 2000 ms away and the clock never
  // moves, so the end of stream, not the deadline, decides the error.
  partial_prefix.push_input(std::string("\x05\x00", 2));
  expect_error(
      run(read_frame(partial_prefix, kOrdinary, clock_, clock_.now() + milliseconds(2000))),
      "invalid_frame");

  MemoryStream nothing(scheduler_.executor());
  expect_error(run(read_frame(nothing, kOrdinary, clock_, clock_.now() + milliseconds(2000))),
               "invalid_frame");
}

TEST_F(Frames, SilentPeerRunsIntoTheDeadline) {
  // The stream waits for more input instead of reporting its end, so only the deadline can finish
  // the read.
  stream_.set_end_after_input(false);
  const auto body =
      ended_exactly_at(milliseconds(2000),
                       read_frame(stream_, kOrdinary, clock_, clock_.now() + milliseconds(2000)));
  ASSERT_FALSE(body.ok());
  expect_deadline(body.error());
  // The waiting read was cut short.
  EXPECT_EQ(stream_.cancel_count(), 1u);
}

TEST_F(Frames, DeadlineAlsoCoversTheBody) {
  stream_.set_end_after_input(false);
  // Two of the ten announced body bytes arrive. The deadline must also cut the body read short,
  // and consumed is 4 + 2 = 6.
  stream_.push_input(length_prefix(10) + "[[");
  const auto body = ended_exactly_at(
      milliseconds(30), read_frame(stream_, kOrdinary, clock_, clock_.now() + milliseconds(30)));
  ASSERT_FALSE(body.ok());
  expect_deadline(body.error());
  EXPECT_EQ(stream_.consumed(), 6u);
}

TEST_F(Frames, AFrameCompleteBeforeItsDeadlineStands) {
  stream_.push_input(length_prefix(2) + "[]");
  // The deadline is 1 ms ahead and the clock stays put, so the frame completes in time and no read
  // is cancelled.
  const auto body = run(read_frame(stream_, kOrdinary, clock_, clock_.now() + milliseconds(1)));
  ASSERT_TRUE(body.ok()) << body.error().text;
  EXPECT_EQ(*body, "[]");
  EXPECT_EQ(stream_.cancel_count(), 0u);

  // A deadline that has already passed reads nothing.
  stream_.push_input(length_prefix(2) + "[]");
  // A deadline equal to now counts as passed. Consumed stays at 6, so none of the second frame is
  // read.
  expect_error(run(read_frame(stream_, kOrdinary, clock_, clock_.now())),
               "request_deadline_exceeded_reconcile_status");
  EXPECT_EQ(stream_.consumed(), 6u);
}

TEST_F(Frames, BodyMustPassTheNestingPolicy) {
  // 17 nested arrays, 34 bytes in all, that are well-formed but deeper than the policy allows.
  const std::string deep = std::string(17, '[') + std::string(17, ']');
  stream_.push_input(length_prefix(static_cast<std::uint32_t>(deep.size())) + deep);
  expect_error(read(kOrdinary), "invalid_frame");
}

TEST_F(Frames, WritesLengthThenBody) {
  // The stream accepts one byte per write, so write_frame must keep writing until all 4 + 15 bytes
  // are out.
  stream_.set_write_chunk(1);
  ASSERT_TRUE(write(R"({"type":"done"})").ok());
  EXPECT_EQ(stream_.output(), length_prefix(15) + R"({"type":"done"})");
}

TEST_F(Frames, WholeFrameGoesOutInOneWrite) {
  ASSERT_TRUE(write(R"({"type":"done"})").ok());
  EXPECT_EQ(stream_.output(), length_prefix(15) + R"({"type":"done"})");
  // With no chunk limit, the prefix and body go out together in a single write call.
  EXPECT_EQ(stream_.write_calls(), 1u);
}

TEST_F(Frames, WriteThatAcceptsNothingFails) {
  // A write that accepts zero bytes makes no progress and must end as broken_pipe instead of
  // repeating.
  stream_.set_write_chunk(0);
  const auto result = write("{}");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text, "pipe_write_failed_reconcile_status");
  EXPECT_EQ(result.error().kind, common::IoErrorKind::broken_pipe);
}

TEST_F(Frames, WriteErrorFails) {
  // The frame is 4 + 7 = 11 bytes, more than the 6 given here, so the failure arrives partway
  // through it.
  stream_.fail_writes_after(6);
  const auto result = write("{\"a\":1}");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text, "pipe_write_failed_reconcile_status");
}

TEST_F(Frames, StalledWriteRunsIntoTheDeadline) {
  // The write never completes, so it must be cancelled at its deadline, with nothing recorded as
  // written.
  stream_.stall_writes();
  const auto result = ended_exactly_at(
      milliseconds(2000), write_frame(stream_, "{}", clock_, clock_.now() + milliseconds(2000)));
  ASSERT_FALSE(result.ok());
  expect_deadline(result.error());
  EXPECT_EQ(stream_.cancel_count(), 1u);
  EXPECT_TRUE(stream_.output().empty());
}

TEST_F(Frames, RefusesToWriteAnEmptyOrOversizedBody) {
  // An empty body and one byte over 8 MiB are both refused before anything reaches the stream.
  EXPECT_FALSE(write("").ok());
  EXPECT_FALSE(write(std::string(kOrdinary + 1, ' ')).ok());
  EXPECT_TRUE(stream_.output().empty());
}

}  // namespace
}  // namespace managed_v3::transport
