// The service shell against Wine's real service control manager.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "bin/service/service_main.h"
#include "common/async/stop_channel.h"
#include "common/win/handles.h"
#include "tests/common/win/host_files.h"

namespace {

using common::win::ServiceHandle;
using test_support::host_path;

SERVICE_STATUS_PROCESS query(SC_HANDLE service) {
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  EXPECT_TRUE(::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO,
                                     reinterpret_cast<BYTE*>(&status), sizeof status, &needed));
  return status;
}

bool wait_for_state(SC_HANDLE service, DWORD state, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (query(service).dwCurrentState == state) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Wine runs no process as LocalSystem, so the release build's first start-up step refuses to
// grant query access: the service stops at once with the stage QueryAccess, before it touches
// anything under its install root. (The whole road runs in the end-to-end tests, whose build
// substitutes the missing facts.)
TEST(ServiceUnderScm, StopsWithTheQueryAccessStageWhenNotLocalSystem) {
  ServiceHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  ASSERT_TRUE(scm.valid());
  // A service left by an earlier failed run would make the create fail.
  if (ServiceHandle old(::OpenServiceW(scm.get(), L"zelvor_service", SERVICE_ALL_ACCESS)); old) {
    SERVICE_STATUS s{};
    ::ControlService(old.get(), SERVICE_CONTROL_STOP, &s);
    wait_for_state(old.get(), SERVICE_STOPPED, std::chrono::seconds(10));
    ::DeleteService(old.get());
  }
  const std::wstring binary = L"\"" + host_path(ZELVOR_SERVICE_EXE) + L"\"";
  ServiceHandle service(::CreateServiceW(scm.get(), L"zelvor_service", L"Zelvor Service",
                                         SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                         SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, binary.c_str(),
                                         nullptr, nullptr, nullptr, nullptr, nullptr));
  ASSERT_TRUE(service.valid()) << ::GetLastError();

  ASSERT_TRUE(::StartServiceW(service.get(), 0, nullptr)) << ::GetLastError();
  ASSERT_TRUE(wait_for_state(service.get(), SERVICE_STOPPED, std::chrono::seconds(20)));
  const auto stopped = query(service.get());
  EXPECT_EQ(stopped.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
  EXPECT_EQ(stopped.dwServiceSpecificExitCode, 1201u);

  // The install root (two folders above the executable) got no log folder.
  std::wstring root = host_path(ZELVOR_SERVICE_EXE);
  for (int i = 0; i < 2; ++i) root.resize(root.find_last_of(L'\\'));
  EXPECT_EQ(::GetFileAttributesW((root + L"\\service-logs").c_str()), INVALID_FILE_ATTRIBUTES);

  EXPECT_TRUE(::DeleteService(service.get()));
}

// The control handler is called on the service control manager's thread with its context.
TEST(HandleControl, StopFillsTheChannelOnceAndOthersAreRefused) {
  struct Context {
    std::mutex mutex;
    common::async::StopChannel::Sender sender;
  };
  auto [sender, receiver] = common::async::StopChannel::create();
  Context context;
  context.sender = std::move(sender);
  EXPECT_EQ(service::handle_control(SERVICE_CONTROL_STOP, 0, nullptr, &context), 0u);
  EXPECT_EQ(service::handle_control(SERVICE_CONTROL_STOP, 0, nullptr, &context), 0u);
  EXPECT_EQ(service::handle_control(SERVICE_CONTROL_INTERROGATE, 0, nullptr, &context), 0u);
  EXPECT_EQ(service::handle_control(SERVICE_CONTROL_PAUSE, 0, nullptr, &context), 120u);
  EXPECT_EQ(service::handle_control(SERVICE_CONTROL_SHUTDOWN, 0, nullptr, &context), 120u);
  EXPECT_EQ(service::handle_control(SERVICE_CONTROL_PRESHUTDOWN, 0, nullptr, &context), 120u);
  EXPECT_TRUE(receiver.try_receive());
  EXPECT_FALSE(receiver.try_receive());  // the second stop was dropped
}

BOOL failing_dispatcher(const SERVICE_TABLE_ENTRYW* table) {
  EXPECT_STREQ(table[0].lpServiceName, L"zelvor_service");
  EXPECT_EQ(table[1].lpServiceName, nullptr);
  ::SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  return FALSE;
}

TEST(Main, DispatcherFailurePrintsErrorAndExitsWithOne) {
  std::FILE* err = std::tmpfile();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(service::run_main(&failing_dispatcher, err), 1);
  std::rewind(err);
  char buffer[512] = {};
  const size_t n = std::fread(buffer, 1, sizeof buffer - 1, err);
  std::fclose(err);
  const std::string text(buffer, n);
  EXPECT_EQ(text.rfind("Error: ", 0), 0u) << text;
  EXPECT_NE(text.find("1063"), std::string::npos) << text;
}

}  // namespace
