/*
 * Checks what CoreHandle::create accepts and what a built handle reports. Each case builds a
 * handle over a fake process, a live generation flag and a manual clock, then compares only the
 * error text, or the error kind where that matters. The tests show three things: argument errors
 * come before the generation check, liveness reads both the flag and the process at each call, and
 * node names come back in byte order and are matched only when the whole string is equal.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/async/manual_clock.h"
#include "fake_core_process_view.h"
#include "managed_v3/controller/core_handle.h"

namespace {

using namespace managed_v3::controller;
using managed_v3::controller::testing::FakeCoreProcessView;

// Sixty-four characters, the one secret length that the cases below accept.
const std::string kSecret(64, 'a');

// Each test changes these parts after building a handle, so build() takes them by reference and
// not as values.
struct Built {
  std::shared_ptr<FakeCoreProcessView> process = std::make_shared<FakeCoreProcessView>();
  GenerationFlag flag = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<common::async::Clock> clock = std::make_shared<common::async::ManualClock>();
};

common::IoResult<std::shared_ptr<const CoreHandle>> build(Built& b, std::uint16_t port,
                                                          std::string secret,
                                                          std::vector<std::string> names) {
  return CoreHandle::create(port, b.process, std::move(secret), b.flag, std::move(names), b.clock);
}

std::string text_of(const common::IoResult<std::shared_ptr<const CoreHandle>>& r) {
  return r.ok() ? "ok" : r.error().text;
}

TEST(CoreHandle, ChecksArgumentsInOrder) {
  Built b;
  // Port 0, a short secret and no names all give the same text, so the checks in this test cannot
  // tell which rule refused the call.
  EXPECT_EQ(text_of(build(b, 0, "short", {})), "controller_failed");
  EXPECT_EQ(text_of(build(b, 0, kSecret, {"a"})), "controller_failed");
  // Only a length of exactly 64 passes: 63 and 65 both fail, and so does one 'g' among 64
  // characters, while upper-case 'F' passes.
  EXPECT_EQ(text_of(build(b, 1, std::string(63, 'a'), {"a"})), "controller_failed");
  EXPECT_EQ(text_of(build(b, 1, std::string(65, 'a'), {"a"})), "controller_failed");
  EXPECT_EQ(text_of(build(b, 1, std::string(63, 'a') + "g", {"a"})), "controller_failed");
  EXPECT_EQ(text_of(build(b, 1, std::string(64, 'F'), {"a"})), "ok");
  EXPECT_EQ(text_of(build(b, 1, kSecret, {})), "controller_failed");
  std::vector<std::string> many;
  // 1025 names fail and 1024 pass, so 1024 is the largest count accepted.
  for (int i = 0; i < 1025; ++i) many.push_back("n" + std::to_string(i));
  EXPECT_EQ(text_of(build(b, 1, kSecret, many)), "controller_failed");
  many.pop_back();
  EXPECT_EQ(text_of(build(b, 1, kSecret, many)), "ok");
  // A name of 1024 bytes passes and one of 1025 bytes fails.
  EXPECT_EQ(text_of(build(b, 1, kSecret, {std::string(1024, 'x')})), "ok");
  EXPECT_EQ(text_of(build(b, 1, kSecret, {std::string(1025, 'x')})), "controller_failed");
  EXPECT_EQ(text_of(build(b, 1, kSecret, {""})), "controller_failed");
  EXPECT_EQ(text_of(build(b, 1, kSecret, {"a\tb"})), "controller_failed");
  // An empty name fails, and so does a name with a tab or 0x7F. One two-byte sequence fails and
  // the other passes, so the check reads more than single bytes.
  EXPECT_EQ(text_of(build(b, 1, kSecret, {"a\x7F"})), "controller_failed");
  EXPECT_EQ(text_of(build(b, 1, kSecret, {"a\xC2\x85"})), "controller_failed");
  EXPECT_EQ(text_of(build(b, 1, kSecret, {"a\xC2\xA0"})), "ok");
  // Duplicate names are refused, and the comparison is case-sensitive.
  EXPECT_EQ(text_of(build(b, 1, kSecret, {"same", "same"})), "controller_failed");
  EXPECT_EQ(text_of(build(b, 1, kSecret, {"Same", "same"})), "ok");
  // A null clock is still refused after all the other arguments have passed.
  b.clock = nullptr;
  EXPECT_EQ(text_of(build(b, 1, kSecret, {"a"})), "controller_failed");
}

// A stopped process or a cleared flag is reported as cancellation with kind interrupted, not as
// controller_failed.
TEST(CoreHandle, DeadGenerationAtCreationIsCancelledNotFailed) {
  Built ended;
  ended.process->running = false;
  auto r = build(ended, 1, kSecret, {"a"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "controller_generation_cancelled");
  EXPECT_EQ(r.error().kind, common::IoErrorKind::interrupted);

  Built cleared;
  cleared.flag->store(false);
  EXPECT_EQ(text_of(build(cleared, 1, kSecret, {"a"})), "controller_generation_cancelled");
  // A bad argument is still reported first.
  EXPECT_EQ(text_of(build(cleared, 0, kSecret, {"a"})), "controller_failed");
  // With the generation already dead, a null clock still reports controller_failed, as a bad port
  // does, so every argument check runs before the generation check.
  cleared.clock = nullptr;
  EXPECT_EQ(text_of(build(cleared, 1, kSecret, {"a"})), "controller_failed");
}

// check_alive reads the process and the flag at each call; the handle stores neither result at
// creation.
TEST(CoreHandle, LivenessFollowsFlagAndProcess) {
  Built b;
  auto handle = build(b, 7, kSecret, {"b", "a"});
  ASSERT_TRUE(handle.ok());
  EXPECT_TRUE((*handle)->check_alive().ok());
  b.process->running = false;
  EXPECT_FALSE((*handle)->check_alive().ok());
  b.process->running = true;
  b.flag->store(false);
  auto dead = (*handle)->check_alive();
  ASSERT_FALSE(dead.ok());
  EXPECT_EQ(dead.error().text, "controller_generation_cancelled");
}

TEST(CoreHandle, NamesAreSortedAndComparedWhole) {
  Built b;
  // Input order is lost: the result is in byte order, so "Z" (0x5A) comes before "a", and a lead
  // byte above 0x7F comes after "b".
  auto handle = build(b, 7, kSecret, {"b", "a", "\xC3\xA9", "Z"});
  ASSERT_TRUE(handle.ok());
  std::vector<std::string> names((*handle)->node_names().begin(), (*handle)->node_names().end());
  EXPECT_EQ(names, (std::vector<std::string>{"Z", "a", "b", "\xC3\xA9"}));
  EXPECT_TRUE((*handle)->require_node("a").ok());
  // A trailing space makes the name a different one, so nothing is trimmed or matched by prefix.
  auto missing = (*handle)->require_node("a ");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text, "controller_failed");
}

}  // namespace
