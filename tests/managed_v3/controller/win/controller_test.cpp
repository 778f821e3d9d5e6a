// The real Windows pieces of the controller client: the system's random generator, the TCP
// table, process liveness, and the ownership check against the stand-in core. Wine reports owning
// pid 0 in its TCP table, so in this build the ownership check must refuse every connection.
#include <gtest/gtest.h>

// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <atomic>
#include <chrono>

#include "common/win/wine_test_profile.h"
#include "managed_v3/controller/errors.h"
#include "managed_v3/controller/tcp_ownership.h"
#include "managed_v3/controller/transport.h"
#include "managed_v3/controller/win/system_random.h"
#include "managed_v3/controller/win/tcp_table_snapshot.h"
#include "run_async.h"
#include "stand_in_core.h"

namespace {

using namespace managed_v3::controller;
using namespace managed_v3::controller::testing;
using namespace std::chrono_literals;

GenerationFlag live_flag() {
  return std::make_shared<std::atomic<bool>>(true);
}

// No outcome here depends on how long anything takes: the real clock will do.
std::shared_ptr<common::async::Clock> real_clock() {
  return std::make_shared<common::async::SystemClock>();
}

// Its time-out is not the subject: only what the core does ends these requests, however slow
// the TCP table looks of a loaded machine are.
ControllerRequest version_request(const CoreHandle& handle) {
  return ControllerRequest{.method = Method::get,
                           .path = "/version",
                           .body = {},
                           .timeout = 60s,
                           .handle = handle,
                           .limit = 4096,
                           .lines = 0};
}

TEST(SystemRandom, GivesDistinctLowercaseSecrets) {
  auto first = random_hex();
  auto second = random_hex();
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(first->size(), 64u);
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*first, *second);
}

TEST(TcpTableSnapshot, ListsTheCoreSideOfAConnection) {
  StandInOptions options;
  StandInCore core(options);
  ASSERT_TRUE(core.started());
  // A connection of our own to the core, kept open while the table is read.
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(core.port());
  ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  sockaddr_in local{};
  int size = sizeof local;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&local), &size);

  bool found = false;
  for (int attempt = 0; attempt < 50 && !found; ++attempt) {
    // A table that changed between the two calls is refused; the next look will do.
    auto rows = tcp_table_snapshot();
    if (!rows.ok()) continue;
    for (const auto& row : *rows)
      if (port_of(row.local_port) == core.port() &&
          port_of(row.remote_port) == ntohs(local.sin_port))
        found = row.state == kTcpStateEstablished;
    if (!found) ::Sleep(10);
  }
  ::closesocket(s);
  EXPECT_TRUE(found);
}

TEST(DuplicatedCoreProcess, LivenessFollowsTheProcess) {
  StandInCore core({});
  ASSERT_TRUE(core.started());
  auto process = core.core_process();
  EXPECT_TRUE(process->is_running());
  EXPECT_EQ(process->id(), core.pid());
  core.stop();
  EXPECT_FALSE(process->is_running());
  auto handle =
      CoreHandle::create(core.port(), process, core.secret(), live_flag(), {"alpha"}, real_clock());
  ASSERT_FALSE(handle.ok());
  EXPECT_EQ(handle.error().text, "controller_generation_cancelled");
}

TEST(OwnershipUnderWine, RealCheckRefusesTheOwnerlessRows) {
  // Wine lists the rows with owning pid 0; release builds take no stand-in for it.
  EXPECT_FALSE(common::win::wine_test_profile::stands_in_for_tcp_owner(0));
  StandInCore core({});
  ASSERT_TRUE(core.started());
  auto handle = core.handle(live_flag(), real_clock());
  ASSERT_NE(handle, nullptr);
  const ControllerRequest request = version_request(*handle);
  auto result = run_async(send_with_deadline(request));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text, "controller_failed");
  EXPECT_FALSE(refused_status(result.error()).has_value());
}

TEST(StandInCore, CoreThatNeverListensIsControllerFailed) {
  StandInOptions options;
  options.faults = "never_listen=1\n";
  options.wait_until_listening = false;
  StandInCore core(options);
  ASSERT_TRUE(core.started());
  auto handle = core.handle(live_flag(), real_clock());
  ASSERT_NE(handle, nullptr);
  const ControllerRequest request = version_request(*handle);
  EXPECT_EQ(text_of(run_async(send_with_deadline(request))), "controller_failed");
}

TEST(StandInCore, ExitedCoreIsCancelledBeforeConnecting) {
  StandInOptions options;
  options.faults = "exit_after_ms=100\n";
  StandInCore core(options);
  ASSERT_TRUE(core.started());
  auto handle = core.handle(live_flag(), real_clock());
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(core.wait_exit(kEndedWithin), 2u);
  const ControllerRequest request = version_request(*handle);
  EXPECT_EQ(text_of(run_async(send_with_deadline(request))), "controller_generation_cancelled");
}

TEST(StandInCore, CreatesItsCacheAndCrashesAsAsked) {
  StandInOptions options;
  options.faults = "crash_times=1\n";
  options.wait_until_listening = false;
  StandInCore core(options);
  ASSERT_TRUE(core.started());
  EXPECT_EQ(core.wait_exit(kEndedWithin), 3u);
  EXPECT_FALSE(file_exists(core.generation_folder() + L"\\cache.db"));
  core.restart();
  // The second start writes its cache as soon as it runs; the limit is only a hang guard.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEndedWithin);
  while (!file_exists(core.generation_folder() + L"\\cache.db") &&
         std::chrono::steady_clock::now() < end)
    ::Sleep(10);
  EXPECT_TRUE(file_exists(core.generation_folder() + L"\\cache.db"));
  EXPECT_EQ(core.wait_exit(100), static_cast<DWORD>(STILL_ACTIVE));
}

}  // namespace
