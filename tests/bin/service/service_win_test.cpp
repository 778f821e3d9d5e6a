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

namespace {

using common::win::ServiceHandle;

std::wstring windows_path(const char* unix_path) {
  std::wstring out = L"Z:";
  for (const char* p = unix_path; *p; ++p)
    out.push_back(*p == '/' ? L'\\' : static_cast<wchar_t>(*p));
  return out;
}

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

TEST(ServiceUnderScm, StartsRunsAndStopsOnceWithCleanExitCodes) {
  ServiceHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  ASSERT_TRUE(scm.valid());
  // A service left by an earlier failed run would make the create fail.
  if (ServiceHandle old(::OpenServiceW(scm.get(), L"zelvor_service", SERVICE_ALL_ACCESS)); old) {
    SERVICE_STATUS s{};
    ::ControlService(old.get(), SERVICE_CONTROL_STOP, &s);
    wait_for_state(old.get(), SERVICE_STOPPED, std::chrono::seconds(10));
    ::DeleteService(old.get());
  }
  const std::wstring binary = L"\"" + windows_path(ZELVOR_SERVICE_EXE) + L"\"";
  ServiceHandle service(::CreateServiceW(scm.get(), L"zelvor_service", L"Zelvor Service",
                                         SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                         SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, binary.c_str(),
                                         nullptr, nullptr, nullptr, nullptr, nullptr));
  ASSERT_TRUE(service.valid()) << ::GetLastError();

  ASSERT_TRUE(::StartServiceW(service.get(), 0, nullptr)) << ::GetLastError();
  ASSERT_TRUE(wait_for_state(service.get(), SERVICE_RUNNING, std::chrono::seconds(20)));
  const auto running = query(service.get());
  EXPECT_EQ(running.dwControlsAccepted, static_cast<DWORD>(SERVICE_ACCEPT_STOP));
  EXPECT_EQ(running.dwWaitHint, 0u);

  // INTERROGATE is answered by handle_control (tested below); Wine's service control manager
  // ends the service process on an INTERROGATE control, so it is not sent here.
  SERVICE_STATUS status{};

  // A second STOP right behind the first is answered and dropped by handle_control (tested
  // below); Wine's service control manager ends the process on it, so one STOP is sent here.
  EXPECT_TRUE(::ControlService(service.get(), SERVICE_CONTROL_STOP, &status));
  ASSERT_TRUE(wait_for_state(service.get(), SERVICE_STOPPED, std::chrono::seconds(20)));
  const auto stopped = query(service.get());
  EXPECT_EQ(stopped.dwWin32ExitCode, 0u);
  EXPECT_EQ(stopped.dwServiceSpecificExitCode, 0u);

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
