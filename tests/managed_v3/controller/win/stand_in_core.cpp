#include "stand_in_core.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "common/win/text.h"
#include "managed_v3/policy/core_config.h"
#include "tests/common/win/host_files.h"
#include "tests/common/win/start_process.h"
#include "tests/managed_v3/policy/spec_fixtures.h"

#ifndef ZELVOR_STAND_IN_CORE
#error "the stand-in core's path must be given"
#endif

namespace managed_v3::controller::testing {
namespace {

// A free loopback port: bound once and released for the core to take.
std::uint16_t free_port() {
  // Winsock must be started before any socket call, and this helper can run before anything else
  // in the process has started it.
  WSADATA data;
  ::WSAStartup(MAKEWORD(2, 2), &data);
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  int size = sizeof address;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size);
  ::closesocket(s);
  return ntohs(address.sin_port);
}

// True only if a loopback connect succeeds; the probe socket is closed either way. launch() calls
// it over and over while waiting for the core to listen.
bool accepts_connections(std::uint16_t port) {
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::closesocket(s);
  return ok;
}

// The configuration as the service writes it: the service's own emitter, over vless nodes of the
// test's names.
std::string managed_yaml(const StandInOptions& o, std::uint16_t port, const std::string& secret) {
  using namespace managed_v3::policy::testing;
  // Each name becomes one vless node, so names with quotes or non-ASCII bytes pass through the
  // same emitter the service uses.
  std::vector<ManagedNode> nodes;
  for (const auto& name : o.nodes) nodes.push_back(node(vless(name)));
  ManagedRuntimeSpec spec = spec_of(std::move(nodes), o.selected);
  spec.smart_split = o.smart_split;
  spec.tun = o.tun;
  auto text = managed_v3::policy::render_core_config(spec, port, secret);
  // If rendering fails, the test is marked failed and the core gets an empty config file.
  EXPECT_TRUE(text);
  return text ? *text : std::string();
}

}  // namespace

// Returns an empty string when the conversion fails, so a failure looks the same as an empty path.
std::string utf8(const std::wstring& text) {
  auto narrow = common::win::narrow(text);
  return narrow.ok() ? *narrow : std::string();
}

bool file_exists(const std::wstring& path) {
  return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

StandInCore::StandInCore(StandInOptions options) : options_(std::move(options)) {
  wchar_t temp[MAX_PATH];
  ::GetTempPathW(MAX_PATH, temp);
  // The counter gives every core in this test process its own folder: the second core made in
  // process 4242 gets "zelvor-core-4242-2".
  static int counter = 0;
  root_ = std::wstring(temp) + L"zelvor-core-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
          std::to_wstring(++counter);
  generation_ = root_ + L"\\generation";
  ::CreateDirectoryW(root_.c_str(), nullptr);
  ::CreateDirectoryW(generation_.c_str(), nullptr);
  // A private copy keeps the files the core writes beside its executable (starts, crashes,
  // requests) apart for each core.
  exe_ = root_ + L"\\zelvor-mihomo.exe";
  EXPECT_TRUE(
      ::CopyFileW(test_support::host_path(ZELVOR_STAND_IN_CORE).c_str(), exe_.c_str(), FALSE));
  EXPECT_TRUE(test_support::write_file(root_ + L"\\zelvor-mihomo.faults", options_.faults));
  port_ = free_port();
  // A fixed 64-character secret, written into the config and later handed to CoreHandle::create by
  // handle().
  secret_ = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789ABCDEF";
  EXPECT_TRUE(test_support::write_file(generation_ + L"\\managed.yaml",
                                       managed_yaml(options_, port_, secret_)));

  // The kill-on-close limit is set before launch(), so closing job_ (in the destructor, or when
  // the test process dies) also ends the core.
  job_.reset(::CreateJobObjectW(nullptr, nullptr));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  ::SetInformationJobObject(job_.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
  launch();
}

void StandInCore::launch() {
  // The core gets the generation folder with -d and the config file with -f, both quoted because
  // the temporary path may contain spaces.
  std::wstring command =
      L"\"" + exe_ + L"\" -d \"" + generation_ + L"\" -f \"" + generation_ + L"\\managed.yaml\"";
  // The service gives the core exactly these two variables.
  wchar_t windows[MAX_PATH];
  ::GetSystemWindowsDirectoryW(windows, MAX_PATH);
  // An environment block: each variable ends in a NUL and the whole block ends in one more NUL.
  // CREATE_UNICODE_ENVIRONMENT is required because the block is wide text.
  std::wstring environment = L"SystemRoot=" + std::wstring(windows) + L'\0' + L"WINDIR=" +
                             std::wstring(windows) + L'\0' + L'\0';
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // The process is created suspended, so it is already in the job before any of its code runs;
  // only then is its thread resumed.
  const BOOL created =
      test_support::create_process(exe_.c_str(), command.data(), FALSE,
                                   CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED,
                                   environment.data(), generation_.c_str(), &si, &pi);
  // If this assertion fails, launch() returns early and process_ stays empty, so started() reports
  // false.
  ASSERT_TRUE(created) << "the stand-in core did not start: error " << ::GetLastError();
  ::AssignProcessToJobObject(job_.get(), pi.hProcess);
  ::ResumeThread(pi.hThread);
  ::CloseHandle(pi.hThread);
  process_.reset(pi.hProcess);
  pid_ = pi.dwProcessId;
  // Tests that expect the core never to listen, or to crash at once, skip the wait.
  if (!options_.wait_until_listening) return;
  // Ends as soon as the core listens or has ended; a loaded machine only makes that later.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEndedWithin);
  // Each pass tries one connect and then waits up to 10 ms on the process. The loop ends on the
  // first success, or when the wait returns anything but a time-out, such as the process ending.
  // Only if kEndedWithin runs out is the failure recorded.
  while (std::chrono::steady_clock::now() < end) {
    if (accepts_connections(port_)) return;
    if (::WaitForSingleObject(process_.get(), 10) != WAIT_TIMEOUT) return;
  }
  ADD_FAILURE() << "the stand-in core did not start listening";
}

// The same copy restarts with the same faults and config, so the counter files beside the
// executable carry over from one start to the next, while the pid changes.
void StandInCore::restart() {
  stop();
  launch();
}

// Order matters: stop() ends the core, and closing the job ends anything still left in it. Then
// the files in each folder are deleted before the folder itself is removed, since a directory can
// only be removed once it is empty.
StandInCore::~StandInCore() {
  stop();
  job_.reset();
  for (const wchar_t* name : {L"\\generation\\managed.yaml", L"\\generation\\cache.db"})
    ::DeleteFileW((root_ + name).c_str());
  ::RemoveDirectoryW(generation_.c_str());
  for (const wchar_t* name :
       {L"\\zelvor-mihomo.exe", L"\\zelvor-mihomo.faults", L"\\zelvor-mihomo.crashes",
        L"\\zelvor-mihomo.starts", L"\\zelvor-mihomo.requests", L"\\zelvor-mihomo.listen"})
    ::DeleteFileW((root_ + name).c_str());
  ::RemoveDirectoryW(root_.c_str());
}

// Does nothing without a live handle. It forces exit code 1, waits at most kEndedWithin, and
// clears process_, so a second call does nothing and started() turns false.
void StandInCore::stop() {
  if (!process_.valid()) return;
  ::TerminateProcess(process_.get(), 1);
  ::WaitForSingleObject(process_.get(), kEndedWithin);
  process_.reset();
}

// Returns STILL_ACTIVE on a time-out, and also when process_ is empty after stop(), because the
// wait then fails. Callers such as the cache test read STILL_ACTIVE as "still running".
DWORD StandInCore::wait_exit(DWORD ms) {
  if (::WaitForSingleObject(process_.get(), ms) != WAIT_OBJECT_0) return STILL_ACTIVE;
  DWORD code = 0;
  ::GetExitCodeProcess(process_.get(), &code);
  return code;
}

std::string StandInCore::core_file(const wchar_t* name) const {
  return test_support::read_file(root_ + L"\\" + name);
}

void StandInCore::create_core_file(const wchar_t* name) const {
  EXPECT_TRUE(test_support::write_file(root_ + L"\\" + name, ""));
}

// Counts newline characters: a starts file holding "1\n2\n" gives 2, and a missing or empty file
// gives 0.
std::size_t StandInCore::listening_starts() const {
  const std::string starts = core_file(L"zelvor-mihomo.starts");
  return static_cast<std::size_t>(std::count(starts.begin(), starts.end(), '\n'));
}

// Each call makes a new duplicate with only the synchronize and limited-query rights. The record
// stays usable after stop() clears process_, which is what lets the liveness test watch the
// process end.
std::shared_ptr<runtime::win::DuplicatedCoreProcess> StandInCore::core_process() const {
  HANDLE duplicate = nullptr;
  ::DuplicateHandle(::GetCurrentProcess(), process_.get(), ::GetCurrentProcess(), &duplicate,
                    SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 0);
  return std::make_shared<runtime::win::DuplicatedCoreProcess>(common::win::UniqueHandle(duplicate),
                                                               pid_);
}

// Passes the options' node names to CoreHandle::create; when creation fails, it records the error
// text as a test failure and returns nullptr.
std::shared_ptr<const CoreHandle> StandInCore::handle(
    GenerationFlag flag, std::shared_ptr<common::async::Clock> clock) const {
  auto made = CoreHandle::create(port_, core_process(), secret_, std::move(flag), options_.nodes,
                                 std::move(clock));
  EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().text);
  return made.ok() ? *made : nullptr;
}

}  // namespace managed_v3::controller::testing
