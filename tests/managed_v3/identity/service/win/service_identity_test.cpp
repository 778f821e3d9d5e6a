// The process and endpoint checks of the installed-service identity against the real system
// (release build: no stand-ins, so no process under Wine is LocalSystem and no file trusted).
#include <gtest/gtest.h>
#include <windows.h>

#include <sddl.h>

#include <string>
#include <utility>
#include <vector>

#include "common/win/handles.h"
#include "managed_v3/identity/rejection.h"
#include "managed_v3/identity/win/pipe_endpoints.h"
#include "managed_v3/identity/win/process_checks.h"
#include "managed_v3/identity/win/service_identity.h"
#include "managed_v3/identity/win/service_pipe.h"
#include "tests/common/checked.h"
#include "tests/common/win/recorded_calls.h"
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

// No process under Wine runs as LocalSystem: which user passes is shown on SIDs.
TEST(ProcessChecks, OnlyLocalSystemPassesAsLocalSystem) {
  const std::pair<const wchar_t*, bool> cases[] = {
      {L"S-1-5-18", true},
      {L"S-1-5-19", false},
      {L"S-1-5-20", false},
      {L"S-1-5-32-544", false},
      {L"S-1-5-21-0-0-0-1000", false},
  };
  for (const auto& [text, expected] : cases) {
    common::win::LocalMemory<void> sid;
    ASSERT_TRUE(::ConvertStringSidToSidW(text, sid.put()));
    EXPECT_EQ(is_local_system(sid.get()), expected) << std::wstring(text);
  }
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
  // Served by their names as older installs serve them.
  for (const wchar_t* name : {L"\\\\.\\pipe\\zelvor-mihomo", L"\\\\.\\pipe\\zelvor-service"}) {
    common::win::UniqueHandle pipe(::CreateNamedPipeW(
        name, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 512, 512, 0, nullptr));
    ASSERT_TRUE(pipe.valid());
    EXPECT_EQ(endpoint_state(name), EndpointState::present);
    EXPECT_FALSE(endpoints_absent()) << std::wstring(name);
    // With its only instance taken, the pipe is busy: still present.
    common::win::UniqueHandle client(
        ::CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    EXPECT_EQ(endpoint_state(name), EndpointState::present);
  }
  EXPECT_TRUE(endpoints_absent());
}

// What the opens handed to the system.
using test_support::RecordedOpen;
std::vector<RecordedOpen> opens;
DWORD refuse_with = ERROR_SUCCESS;  // when set, the open fails with it instead of being made

HANDLE WINAPI recording_open(LPCWSTR name, DWORD access, DWORD share,
                             LPSECURITY_ATTRIBUTES attributes, DWORD disposition, DWORD flags,
                             HANDLE template_file) {
  opens.push_back(test_support::recorded_open(name, access, share, attributes, disposition, flags,
                                              template_file));
  if (refuse_with != ERROR_SUCCESS) {
    ::SetLastError(refuse_with);
    return INVALID_HANDLE_VALUE;
  }
  return ::CreateFileW(name, access, share, attributes, disposition, flags, template_file);
}

// Read and write data, read attributes, synchronize, every share mode, no inheritance, and the
// quality of service that lets the server identify the installer but never act as it. Wine's
// server impersonates at SecurityImpersonation whatever a client asks (ImpersonateNamedPipeClient
// then OpenThreadToken show level 2 for identification, impersonation, anonymous and no quality
// of service alike): the level is read from the open's arguments.
void expect_identification_only(const RecordedOpen& open, const wchar_t* name, DWORD flags) {
  EXPECT_EQ(open.name, name);
  EXPECT_EQ(open.access, 0x00100083u);
  EXPECT_EQ(open.share, 7u);
  EXPECT_FALSE(open.has_attributes);
  EXPECT_EQ(open.disposition, static_cast<DWORD>(OPEN_EXISTING));
  EXPECT_EQ(open.flags, flags);
  EXPECT_FALSE(open.has_template);
}

TEST(Endpoints, TheProbeLetsAServerOnlyIdentifyTheInstaller) {
  opens.clear();
  refuse_with = ERROR_SUCCESS;
  const wchar_t* name = L"\\\\.\\pipe\\zelvor-mihomo";
  EXPECT_EQ(detail::endpoint_state_with(&recording_open, name), EndpointState::absent);
  ASSERT_EQ(opens.size(), 1u);
  expect_identification_only(opens[0], name, SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION);
}

// Wine lets any user open a pipe whatever its DACL, so the refusals are made here.
TEST(Endpoints, ARefusedOpenTellsWhetherThePipeIsThere) {
  const std::pair<DWORD, EndpointState> cases[] = {
      {ERROR_ACCESS_DENIED, EndpointState::present}, {ERROR_PIPE_BUSY, EndpointState::present},
      {ERROR_FILE_NOT_FOUND, EndpointState::absent}, {ERROR_PATH_NOT_FOUND, EndpointState::unknown},
      {ERROR_BAD_PATHNAME, EndpointState::unknown},
  };
  for (const auto& [error, state] : cases) {
    refuse_with = error;
    EXPECT_EQ(detail::endpoint_state_with(&recording_open, kOldServicePipe), state) << error;
  }
  refuse_with = ERROR_SUCCESS;
}

// While the service is stopped any local user can create its pipe's name; the installer's open
// must not let that user's server impersonate it before the pid and LocalSystem checks refuse it.
TEST(ServicePipe, TheOpenLetsTheServerOnlyIdentifyTheInstaller) {
  opens.clear();
  refuse_with = ERROR_PIPE_BUSY;
  auto connected =
      detail::connect_verified_pipe_with(&recording_open, L"C:\\Z\\resources\\zelvor-service.exe");
  refuse_with = ERROR_SUCCESS;
  ASSERT_FALSE(connected.ok());
  EXPECT_TRUE(connected.error().open_failed);
  EXPECT_EQ(connected.error().error.os_error, static_cast<std::uint32_t>(ERROR_PIPE_BUSY));
  ASSERT_EQ(opens.size(), 1u);
  expect_identification_only(
      opens[0], L"\\\\.\\pipe\\zelvor-service-v3",
      FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION);
}

}  // namespace
}  // namespace managed_v3::identity
