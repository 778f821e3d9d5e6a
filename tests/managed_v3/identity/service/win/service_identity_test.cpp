// The process and endpoint checks of the installed-service identity against the real system
// (release build: no stand-ins, so no process under Wine is LocalSystem and no file trusted).
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "common/win/handles.h"
#include "managed_v3/identity/rejection.h"
#include "managed_v3/identity/win/pipe_endpoints.h"
#include "managed_v3/identity/win/process_checks.h"
#include "managed_v3/identity/win/service_identity.h"
#include "tests/common/checked.h"
#include "tests/common/win/start_process.h"

namespace managed_v3::identity {
namespace {

std::wstring own_path() {
  std::vector<wchar_t> path(32768, L'\0');
  const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  return std::wstring(path.data(), n);
}

TEST(ProcessChecks, OwnProcessIsLiveAndNamedButNotLocalSystem) {
  auto own = open_live_process(::GetCurrentProcessId());
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(own->process_id, ::GetCurrentProcessId());
  EXPECT_TRUE(is_running(own->handle.get()));
  auto image = process_image_path(own->handle.get());
  ASSERT_TRUE(image.ok());
  EXPECT_EQ(*image, own_path());

  // Under Wine every process runs as S-1-5-21-0-0-0-1000; on Windows a test is no service.
  auto system = check_process_user_is_system(own->handle.get());
  ASSERT_FALSE(system.ok());
  EXPECT_TRUE(is_identity_rejected(system.error()));

  EXPECT_FALSE(open_live_process(0).ok());
}

TEST(ProcessChecks, AnEndedProcessIsNotLive) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  std::wstring command = L"cmd.exe /c exit 0";
  ASSERT_TRUE(test_support::create_process(nullptr, command.data(), FALSE, CREATE_NO_WINDOW,
                                           nullptr, nullptr, &startup, &info));
  common::win::UniqueHandle process(info.hProcess);
  common::win::UniqueHandle thread(info.hThread);
  ASSERT_EQ(::WaitForSingleObject(process.get(), 10000), WAIT_OBJECT_0);
  // The id may be held by our open handle; a process that has ended is refused either way.
  auto opened = open_live_process(info.dwProcessId);
  EXPECT_FALSE(opened.ok());
}

TEST(ServiceBinary, AMisnamedBinaryIsUnsafeAndAnUntrustedOneRejected) {
  auto misnamed = check_service_binary(L"C:\\windows\\system32\\cmd.exe");
  ASSERT_FALSE(misnamed.ok());
  EXPECT_EQ(misnamed.error().text, "unsafe_installation");
  EXPECT_EQ(misnamed.error().kind, common::IoErrorKind::other);
  EXPECT_EQ(
      test_support::error_of(service_binary_paths(L"C:\\Zelvor\\resources\\Zelvor-Service.exe")),
      BinaryRefusal::unsafe);

  // Wine's file owners are its one user: the trusted open refuses the folders.
  auto untrusted = check_service_binary(L"C:\\windows\\zelvor-service.exe");
  ASSERT_FALSE(untrusted.ok());
  EXPECT_TRUE(is_identity_rejected(untrusted.error()));
}

TEST(ServiceBinary, RecordTextsOutsideTheirBufferAreRejected) {
  alignas(8) wchar_t buffer[8] = {L'a', L'b', 0, 0, 0, 0, 0, 0};
  auto inside = wide_string_in_buffer(buffer, sizeof buffer, buffer);
  ASSERT_TRUE(inside.ok());
  EXPECT_EQ(*inside, L"ab");
  EXPECT_FALSE(wide_string_in_buffer(buffer, sizeof buffer, buffer + 8).ok());
  EXPECT_FALSE(wide_string_in_buffer(buffer, 4, buffer).ok());
}

TEST(Endpoints, APipeOfAnOlderInstallIsPresentWhileServedOrBusy) {
  ASSERT_EQ(endpoint_state(kOldCorePipe), EndpointState::absent);
  ASSERT_EQ(endpoint_state(kOldServicePipe), EndpointState::absent);
  EXPECT_TRUE(endpoints_absent());
  {
    common::win::UniqueHandle pipe(::CreateNamedPipeW(
        kOldCorePipe, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 512, 512, 0, nullptr));
    ASSERT_TRUE(pipe.valid());
    EXPECT_EQ(endpoint_state(kOldCorePipe), EndpointState::present);
    EXPECT_FALSE(endpoints_absent());
    // With its only instance taken, the pipe is busy: still present.
    common::win::UniqueHandle client(::CreateFileW(kOldCorePipe, GENERIC_READ | GENERIC_WRITE, 0,
                                                   nullptr, OPEN_EXISTING, 0, nullptr));
    EXPECT_EQ(endpoint_state(kOldCorePipe), EndpointState::present);
  }
  EXPECT_TRUE(endpoints_absent());
}

}  // namespace
}  // namespace managed_v3::identity
