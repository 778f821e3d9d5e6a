/*
 * Tests StopChannel, a one-slot signal from a sender to a receiver, and Task, which spawns an
 * awaitable on an executor and reports through join how it ended. The channel holds at most one
 * unread message, and a released sender reads as a stop on the receiving end. A receiver bound to
 * a runtime's executor is woken by a send from another thread. The Task tests check join after a
 * returned value, an abort and a thrown exception, and that a value type needs no default
 * constructor.
 */
#include "common/async/stop_channel.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/async/runtime.h"

namespace {

using common::async::Awaitable;
using common::async::StopChannel;

TEST(StopChannel, HoldsOneMessageAndDropsTheSecond) {
  auto [sender, receiver] = StopChannel::create();
  EXPECT_TRUE(sender.try_send());
  EXPECT_FALSE(sender.try_send());  // full: dropped without effect
  // Taking the message empties the slot, so the next receive finds nothing and a new send is
  // accepted again.
  EXPECT_TRUE(receiver.try_receive());
  EXPECT_FALSE(receiver.try_receive());
  EXPECT_TRUE(sender.try_send());
}

TEST(StopChannel, ClosedChannelMeansStop) {
  auto [sender, receiver] = StopChannel::create();
  sender.release();
  // After release the sender can no longer send, yet the receiver still gets true from the closed
  // channel.
  EXPECT_FALSE(sender.try_send());
  EXPECT_TRUE(receiver.try_receive());
}

TEST(StopChannel, SendFromAnotherThreadWakesTheReceiver) {
  common::async::Runtime runtime(1);
  auto [sender, receiver] = StopChannel::create();
  receiver.bind(runtime.executor());
  std::thread control([&sender] {
    // The delay gives receive() time to start waiting first, so the send has to wake it rather
    // than be found already there.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sender.try_send();
  });
  auto received =
      runtime.block_on([&]() -> Awaitable<bool> { co_return co_await receiver.receive(); }());
  control.join();
  ASSERT_TRUE(received);
  EXPECT_TRUE(*received);
}

TEST(Task, JoinReportsValueAbortAndPanic) {
  common::async::Runtime runtime(1);
  auto ex = runtime.executor();
  auto outcome = runtime.block_on([ex]() -> Awaitable<std::string> {
    using common::async::Task;
    auto value = Task<int>::spawn(ex, []() -> Awaitable<int> { co_return 7; }());
    auto forever = Task<void>::spawn(ex, [ex]() -> Awaitable<void> {
      common::async::asio::steady_timer t(ex, std::chrono::hours(1));
      co_await t.async_wait(common::async::use_awaitable);
    }());
    auto panics = Task<void>::spawn(ex, []() -> Awaitable<void> {
      throw std::runtime_error("boom");
      co_return;
    }());
    std::string out;
    auto v = co_await value.join();
    out += v ? std::to_string(*v) : "x";
    forever.abort();
    auto f = co_await forever.join();
    // An abort gives an error with cancelled set, while the thrown exception gives one with
    // cancelled clear; that flag is what tells the two apart.
    out += !f && f.error().cancelled ? " cancelled" : " ?";
    auto p = co_await panics.join();
    out += !p && !p.error().cancelled ? " panicked" : " ?";
    co_return out;
  }());
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, "7 cancelled panicked");
}

}  // namespace

namespace {

struct NoDefault {
  explicit NoDefault(int v) : value(v) {}
  int value;
};

TEST(Task, CarriesValuesWithoutDefaultConstructor) {
  common::async::Runtime runtime(1);
  auto ex = runtime.executor();
  auto out = runtime.block_on([ex]() -> Awaitable<int> {
    auto t = common::async::Task<NoDefault>::spawn(
        ex, []() -> Awaitable<NoDefault> { co_return NoDefault(5); }());
    auto v = co_await t.join();
    co_return v ? v->value : -1;
  }());
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, 5);
}

}  // namespace
