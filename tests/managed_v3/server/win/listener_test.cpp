// The listener and the connection handler on the real service pipe under Wine: clients that
// connect before the server's connect call (535) or connect and leave before it (232) leave the
// listener serving, and a process other than the install's client is answered as rejected.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "common/win/handles.h"
#include "managed_v3/server/listener.h"
#include "managed_v3/server/win/pipe_instance.h"
#include "managed_v3/server/win/pipe_server_instance.h"
#include "tests/managed_v3/server/server_fakes.h"

namespace server_test {
namespace {

using common::win::UniqueHandle;
using managed_v3::server::ListenerResult;

UniqueHandle open_client() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    UniqueHandle pipe(::CreateFileW(managed_v3::server::kPipeName, GENERIC_READ | GENERIC_WRITE, 0,
                                    nullptr, OPEN_EXISTING, 0, nullptr));
    if (pipe) return pipe;
    if (::GetLastError() != ERROR_PIPE_BUSY) return pipe;
    ::WaitNamedPipeW(managed_v3::server::kPipeName, 100);
  }
  return UniqueHandle();
}

// Sends one request on an open client end and reads the reply; nullopt when the server closed
// without one.
std::optional<Json> exchange(HANDLE pipe, const Json& request) {
  const std::string bytes = frame(request.dump());
  DWORD n = 0;
  if (!::WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr)) {
    return std::nullopt;
  }
  std::string reply;
  char buffer[4096];
  for (;;) {
    if (!::ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) || n == 0) break;
    reply.append(buffer, n);
    if (written_reply(reply)) break;
  }
  return written_reply(reply);
}

class PipeListener : public ::testing::Test {
 protected:
  void start() {
    auto first = managed_v3::server::win::create_first_instance(h.scheduler.executor());
    ASSERT_TRUE(first);
    auto [send, receive] = common::async::OneShotSignal::create();
    sender = std::move(send);
    managed_v3::server::ListenerSetup setup;
    setup.first_instance = std::move(*first);
    setup.instances =
        std::make_unique<managed_v3::server::win::PipeInstanceFactory>(h.scheduler.executor());
    setup.runtime = h.runtime;
    setup.shutdown = std::move(receive);
    setup.operations = ops.operations();
    setup.timings = timings;
    listener.emplace(h.scheduler.start(managed_v3::server::accept_loop(std::move(setup))));
  }

  // Runs the scheduler until done() holds or the limit has passed (by default only a hang guard).
  template <class Done>
  bool run_until(Done done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    h.scheduler.context().restart();
    while (!done() && std::chrono::steady_clock::now() < end) {
      h.scheduler.context().run_one_for(std::chrono::milliseconds(10));
    }
    return done();
  }

  // Runs a client on a thread of its own while the scheduler serves it.
  template <class Body>
  void with_client(Body body) {
    std::atomic<bool> finished{false};
    std::thread client([&] {
      body();
      finished = true;
    });
    run_until([&] { return finished.load(); });
    client.join();
  }

  void TearDown() override {
    if (listener && !listener->ended()) {
      sender.send();
      EXPECT_TRUE(run_until([&] { return listener->ended(); }));
      EXPECT_TRUE(listener->value());
    }
  }

  // The frame deadlines run on the harness's clock, which moves only where the test moves it: a
  // client thread that a loaded machine holds back never runs into them.
  Harness h;
  ScriptedOperations ops;
  managed_v3::server::ConnectionTimings timings;
  common::async::OneShotSignal::Sender sender;
  std::optional<test_support::Started<ListenerResult>> listener;
};

Json capabilities() {
  return envelope(Json{{"action", "capabilities"}});
}

TEST_F(PipeListener, AClientConnectedBeforeTheConnectCallIsServed) {
  start();
  // The listener has not run yet: the open completes against an instance nobody waits on.
  UniqueHandle early = open_client();
  ASSERT_TRUE(early);
  std::optional<Json> reply;
  with_client([&] { reply = exchange(early.get(), capabilities()); });
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["result"]["type"], "capabilities");
}

TEST_F(PipeListener, AClientThatConnectedAndLeftBeforeTheConnectCallDoesNotEndTheListener) {
  start();
  {
    UniqueHandle gone = open_client();
    EXPECT_TRUE(gone);
  }
  run_until([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_FALSE(listener->ended());
  // Clients that leave while the listener waits for them do not end it either.
  for (int i = 0; i < 5; ++i) {
    with_client([] {
      UniqueHandle gone = open_client();
      EXPECT_TRUE(gone);
    });
  }
  EXPECT_FALSE(listener->ended());
  std::optional<Json> reply;
  with_client([&] {
    UniqueHandle pipe = open_client();
    ASSERT_TRUE(pipe);
    reply = exchange(pipe.get(), capabilities());
  });
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["result"]["type"], "capabilities");
  EXPECT_FALSE(listener->ended());
}

TEST_F(PipeListener, AProcessOtherThanTheInstallsClientIsRejectedButGetsItsQueries) {
  start();
  std::optional<Json> status, apply;
  with_client([&] {
    UniqueHandle pipe = open_client();
    ASSERT_TRUE(pipe);
    status = exchange(pipe.get(), envelope(Json{{"action", "status"}}));
  });
  with_client([&] {
    UniqueHandle pipe = open_client();
    ASSERT_TRUE(pipe);
    apply = exchange(pipe.get(), envelope(apply_op(h.token())));
  });
  ASSERT_TRUE(status && apply);
  EXPECT_EQ((*status)["result"]["type"], "status");
  EXPECT_EQ((*apply)["result"]["data"], "client_identity_rejected");
  EXPECT_EQ(ops.applies, 0);
}

TEST_F(PipeListener, ASilentClientIsClosedWithoutAReplyAtTheReadDeadlineAndServingGoesOn) {
  start();
  h.run();
  const std::size_t idle_sleepers = h.clock->sleepers();
  std::atomic<bool> wrote{false}, finished{false};
  std::thread client([&] {
    UniqueHandle pipe = open_client();
    // Half a length prefix, then nothing: the read deadline ends the connection.
    DWORD n = 0;
    const bool sent = pipe && ::WriteFile(pipe.get(), "\x05\x00", 2, &n, nullptr);
    wrote = true;
    char byte;
    EXPECT_TRUE(sent);
    EXPECT_FALSE(::ReadFile(pipe.get(), &byte, 1, &n, nullptr) && n > 0);
    finished = true;
  });
  // The connection's read waits on the clock for its deadline once it has begun.
  EXPECT_TRUE(run_until([&] { return wrote.load(); }));
  EXPECT_TRUE(
      run_until([&] { return h.clock->sleepers() > idle_sleepers; }, std::chrono::seconds(10)))
      << "the connection's read does not wait for a deadline";
  // 1 ms before the read deadline (2 s) the connection still waits for it; at it, it ends.
  h.clock->advance(std::chrono::milliseconds(1999));
  h.run();
  EXPECT_GT(h.clock->sleepers(), idle_sleepers) << "the connection ended before its read deadline";
  h.clock->advance(std::chrono::milliseconds(1));
  const bool closed = run_until([&] { return finished.load(); }, std::chrono::seconds(10));
  EXPECT_TRUE(closed) << "the read deadline did not end the connection";
  if (!closed) {
    // Stopping the listener closes the connection, so that the client thread ends.
    sender.send();
    run_until([&] { return finished.load(); });
  }
  client.join();
  if (!closed) return;

  std::optional<Json> reply;
  with_client([&] {
    UniqueHandle pipe = open_client();
    reply = exchange(pipe.get(), capabilities());
  });
  ASSERT_TRUE(reply);
}

std::vector<DWORD> open_modes;

HANDLE WINAPI recording_create(LPCWSTR name, DWORD open_mode, DWORD pipe_mode, DWORD max_instances,
                               DWORD out_size, DWORD in_size, DWORD timeout,
                               LPSECURITY_ATTRIBUTES attributes) {
  open_modes.push_back(open_mode);
  return ::CreateNamedPipeW(name, open_mode, pipe_mode, max_instances, out_size, in_size, timeout,
                            attributes);
}

// Only the first instance of the service's life asks to be the first of its name, so that no
// server that another process set up first can share the name. (Wine does not enforce it.)
TEST(PipeInstances, OnlyTheFirstAsksToBeTheFirstOfItsName) {
  test_support::TestScheduler scheduler;
  open_modes.clear();
  auto first =
      managed_v3::server::win::create_first_instance(scheduler.executor(), &recording_create);
  ASSERT_TRUE(first);
  managed_v3::server::win::PipeInstanceFactory factory(scheduler.executor(), &recording_create);
  auto next = factory.create_instance();
  ASSERT_TRUE(next);
  ASSERT_EQ(open_modes.size(), 2u);
  EXPECT_EQ(open_modes[0] & FILE_FLAG_FIRST_PIPE_INSTANCE,
            static_cast<DWORD>(FILE_FLAG_FIRST_PIPE_INSTANCE));
  EXPECT_EQ(open_modes[1] & FILE_FLAG_FIRST_PIPE_INSTANCE, 0u);
}

// A second DisconnectNamedPipe finds the instance disconnected already (233): that counts as
// disconnected, like a client that left before the listener turned it away.
TEST(PipeInstances, DisconnectingAnInstanceThatIsNoLongerConnectedSucceeds) {
  test_support::TestScheduler scheduler;
  auto first = managed_v3::server::win::create_first_instance(scheduler.executor());
  ASSERT_TRUE(first);
  {
    UniqueHandle client = open_client();
    ASSERT_TRUE(client);
  }
  EXPECT_TRUE((*first)->disconnect());
  auto again = (*first)->disconnect();
  EXPECT_TRUE(again) << again.error().to_string();
}

}  // namespace
}  // namespace server_test
