// Real child runs under Wine: the child starts in a kill-on-close job with only SystemRoot in its
// environment (besides what Wine's loader adds to every process) and its folder as working folder,
// its arguments arrive as given, it inherits no handle and gets a console of its own, a grandchild
// (which asks to leave the job and may not) ends with the run, a child that outlives its limit is
// ended with exit code 1 and reported as timed out, and the run's failures are Failed with the
// Windows code. What Wine does not tell, the size of the start-up information, is read at the call.
// A run whose child is meant to start is made again when Wine refused the start (until_started).

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/win/handles.h"
#include "tests/common/win/host_files.h"
#include "tests/common/win/recorded_calls.h"
#include "tests/common/win/start_process.h"
#include "tests/txn/fs/win/scratch_folder.h"
#include "txn/children/run_in_program_dir.h"
#include "txn/children/win/run_child.h"
#include "txn/sys/win/win_child_runner.h"

#ifndef ZELVOR_CHILD_PROBE
#error "the probe's path must be given"
#endif

namespace txn::children {
namespace {

using namespace std::chrono_literals;
using test::ScratchFolder;

// The probe copied into a folder of the test, as "probe.exe".
class ProbeFolder {
 public:
  ProbeFolder() : folder_(L"child") {
    ::CopyFileW(test_support::host_path(ZELVOR_CHILD_PROBE).c_str(), exe().c_str(), FALSE);
  }
  std::wstring exe() const { return folder_.path() + L"\\probe.exe"; }
  sys::Path program() const {
    const std::wstring path = exe();
    return sys::Path(path.begin(), path.end());
  }
  sys::Path file(const wchar_t* name) const { return folder_ / name; }
  const std::wstring& path() const { return folder_.path(); }

 private:
  ScratchFolder folder_;
};

std::wstring read_text(const sys::Path& path) {
  const std::string bytes = test_support::read_file(test::wide(path));
  return std::wstring(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / 2);
}

// Under load, Wine now and then fails a CreateProcessW with ERROR_INTERNAL_ERROR: the child died
// inside Wine's own start-up and no program ran (tests/common/win/start_process.h). The run reports
// that as Failed(1359), as it reports any refused start, and rightly does not try again; a test
// whose child is meant to start calls `run` again, a few times, rather than fail on Wine's account.
// Any other outcome is returned at once.
template <typename Run>
ChildOutcome until_started(const Run& run) {
  constexpr int kTries = 4;
  for (int attempt = 1;; ++attempt) {
    const ChildOutcome outcome = run();
    if (outcome != ChildOutcome::failed(ERROR_INTERNAL_ERROR) || attempt == kTries) return outcome;
    ::Sleep(200);
  }
}

// The waits below end at their event; their limit is a hang guard that no machine reaches.
constexpr DWORD kHangGuardMilliseconds = 60000;

// Whether the process has ended, or ends within the hang guard; one that does not is ended here,
// so that no failed run leaves it behind.
bool has_ended(DWORD pid) {
  common::win::UniqueHandle process(::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid));
  if (!process) return true;
  if (::WaitForSingleObject(process.get(), kHangGuardMilliseconds) == WAIT_OBJECT_0) return true;
  ::TerminateProcess(process.get(), 9);
  return false;
}

// Whether the system counts the process as a member of a job (Wine answers only for a handle with
// PROCESS_QUERY_INFORMATION). The test's own process is in none, so a member is in the run's job.
bool in_a_job(HANDLE process) {
  BOOL member = FALSE;
  EXPECT_TRUE(::IsProcessInJob(process, nullptr, &member)) << ::GetLastError();
  return member != FALSE;
}

// Waits until the probe wrote its id into the file, and returns it.
DWORD wait_for_pid(const sys::Path& file) {
  const auto end =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kHangGuardMilliseconds);
  while (std::chrono::steady_clock::now() < end) {
    const std::wstring text = read_text(file);
    if (!text.empty()) return static_cast<DWORD>(std::wcstoul(text.c_str(), nullptr, 10));
    ::Sleep(10);
  }
  return 0;
}

TEST(RunChild, TheChildSeesOnlySystemRootAndRunsInTheGivenFolder) {
  ProbeFolder probe;
  const std::u16string arguments[] = {u"env", probe.file(L"env.txt")};
  sys::WinChildRunner runner;
  EXPECT_EQ(until_started([&] { return run_in_program_dir(runner, probe.program(), arguments); }),
            ChildOutcome::exited(0));

  wchar_t windows[MAX_PATH] = {};
  ::GetSystemWindowsDirectoryW(windows, MAX_PATH);
  // Wine's loader adds its own WINE* variables and SystemDrive to every process it starts.
  std::wstring seen;
  const std::wstring text = read_text(probe.file(L"env.txt"));
  for (std::size_t at = 0, end; at < text.size(); at = end + 1) {
    end = text.find(L'\n', at);
    const std::wstring line = text.substr(at, end - at);
    if (!line.starts_with(L"WINE") && !line.starts_with(L"SystemDrive=")) seen += line + L'\n';
  }
  EXPECT_EQ(seen, L"SystemRoot=" + std::wstring(windows) + L"\ncwd=" + probe.path() + L"\n");
}

TEST(RunChild, ArgumentsArriveAsGiven) {
  ProbeFolder probe;
  const std::u16string arguments[] = {u"args",
                                      probe.file(L"args.txt"),
                                      u"--restore-system-proxy",
                                      u"two words",
                                      u"a\\\"b",
                                      u"trailing\\ slash\\",
                                      u"",
                                      u"tab\there"};
  EXPECT_EQ(until_started([&] { return run_child(probe.program(), arguments, u"C:\\", 30s); }),
            ChildOutcome::exited(0));
  EXPECT_EQ(read_text(probe.file(L"args.txt")),
            L"--restore-system-proxy\ntwo words\na\\\"b\ntrailing\\ slash\\\n\ntab\there\n");
}

std::wstring console_title() {
  std::wstring title(256, L'\0');
  title.resize(::GetConsoleTitleW(title.data(), static_cast<DWORD>(title.size())));
  return title;
}

// A console with a title of the test's own, which the test process shares for as long as this
// lives: the console of a waiting probe started with a console of its own. The test may have no
// console that takes a title (under Wine, a test's console reports no title and takes none, and
// one made by AllocConsole does not serve), and with none, the title of a console the child shared
// would read empty before and after alike. At the end the test leaves the console, and the probe is
// ended. Attaching makes the console's handles the standard ones, and leaving closes them; the
// earlier ones are then put back.
class TitledConsole {
 public:
  TitledConsole(const ProbeFolder& probe, const wchar_t* title)
      : input_(::GetStdHandle(STD_INPUT_HANDLE)),
        output_(::GetStdHandle(STD_OUTPUT_HANDLE)),
        error_(::GetStdHandle(STD_ERROR_HANDLE)) {
    const sys::Path pid_file = probe.file(L"console-holder.txt");
    std::wstring line = L"\"" + probe.exe() + L"\" hang \"" + test::wide(pid_file) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION started{};
    if (!test_support::create_process(nullptr, line.data(), FALSE, CREATE_NO_WINDOW, nullptr,
                                      nullptr, &startup, &started)) {
      ADD_FAILURE() << "the console's holder did not start: " << ::GetLastError();
      return;
    }
    holder_.reset(started.hProcess);
    ::CloseHandle(started.hThread);
    // Its id is written once its console is there.
    if (wait_for_pid(pid_file) != started.dwProcessId) return;
    ::FreeConsole();
    attached_ = ::AttachConsole(started.dwProcessId) != FALSE;
    if (attached_) ::SetConsoleTitleW(title);
  }
  ~TitledConsole() {
    if (attached_) ::FreeConsole();
    restore_standard_handles();
    if (holder_) {
      ::TerminateProcess(holder_.get(), 9);
      ::WaitForSingleObject(holder_.get(), kHangGuardMilliseconds);
    }
  }
  TitledConsole(const TitledConsole&) = delete;
  TitledConsole& operator=(const TitledConsole&) = delete;

 private:
  void restore_standard_handles() const {
    ::SetStdHandle(STD_INPUT_HANDLE, input_);
    ::SetStdHandle(STD_OUTPUT_HANDLE, output_);
    ::SetStdHandle(STD_ERROR_HANDLE, error_);
  }

  HANDLE input_;
  HANDLE output_;
  HANDLE error_;
  common::win::UniqueHandle holder_;
  bool attached_ = false;
};

// No handle of the installer reaches the child, and the child gets a console of its own rather
// than the installer's: the title it sets leaves the installer's console's title as it was.
TEST(RunChild, TheChildGetsNoHandleAndAConsoleOfItsOwn) {
  ProbeFolder probe;
  SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
  common::win::UniqueHandle event(::CreateEventW(&inheritable, TRUE, FALSE, nullptr));
  ASSERT_TRUE(event);
  const std::wstring value = std::to_wstring(reinterpret_cast<std::uintptr_t>(event.get()));
  const std::u16string signal[] = {u"signal", std::u16string(value.begin(), value.end())};
  EXPECT_EQ(until_started([&] { return run_child(probe.program(), signal, u"C:\\", 30s); }),
            ChildOutcome::exited(0));
  EXPECT_EQ(::WaitForSingleObject(event.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));

  const TitledConsole console(probe, L"zelvor-installer-title");
  ASSERT_EQ(console_title(), L"zelvor-installer-title") << "the test has no console of its own";
  const std::u16string title[] = {u"title", u"zelvor-child-title"};
  EXPECT_EQ(until_started([&] { return run_child(probe.program(), title, u"C:\\", 30s); }),
            ChildOutcome::exited(0));
  EXPECT_EQ(console_title(), L"zelvor-installer-title");
}

TEST(RunChild, TheExitCodeIsReportedWhateverItIs) {
  ProbeFolder probe;
  const std::u16string one[] = {u"exit", u"1"};
  EXPECT_EQ(until_started([&] { return run_child(probe.program(), one, probe.file(L""), 30s); }),
            ChildOutcome::exited(1));
  const std::u16string large[] = {u"exit", u"3221225477"};
  EXPECT_EQ(until_started([&] { return run_child(probe.program(), large, u"C:\\", 30s); }),
            ChildOutcome::exited(3221225477u));
}

TEST(RunChild, AGrandchildEndsWithTheRun) {
  ASSERT_FALSE(in_a_job(::GetCurrentProcess()));
  ProbeFolder probe;
  const sys::Path pid_file = probe.file(L"grandchild.txt");
  const std::u16string arguments[] = {u"grandchild", pid_file};
  EXPECT_EQ(until_started([&] { return run_child(probe.program(), arguments, u"C:\\", 30s); }),
            ChildOutcome::exited(0));
  const DWORD grandchild = wait_for_pid(pid_file);
  ASSERT_NE(grandchild, 0u);
  // Still running, it must be in the job, whose closing is what ends it.
  common::win::UniqueHandle process(::OpenProcess(
      SYNCHRONIZE | PROCESS_QUERY_INFORMATION | PROCESS_TERMINATE, FALSE, grandchild));
  if (process && ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT &&
      !in_a_job(process.get())) {
    ::TerminateProcess(process.get(), 9);
    FAIL() << "the grandchild runs outside the job";
  }
  EXPECT_TRUE(has_ended(grandchild));
}

TEST(RunChild, AChildPastItsLimitIsEndedWithExitCodeOne) {
  ProbeFolder probe;
  const sys::Path pid_file = probe.file(L"hang.txt");
  const std::u16string arguments[] = {u"hang", pid_file};
  // The child must start and write its id within the limit, which runs on real time: the limit
  // leaves a loaded machine room for that.
  constexpr auto kLimit = 10s;
  auto run = std::async(std::launch::async, [&] {
    return until_started([&] { return run_child(probe.program(), arguments, u"C:\\", kLimit); });
  });
  const DWORD pid = wait_for_pid(pid_file);
  ASSERT_NE(pid, 0u);
  common::win::UniqueHandle child(
      ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION | PROCESS_TERMINATE, FALSE, pid));
  ASSERT_TRUE(child);
  // In its job from its creation on; one outside it is ended here, since the job could not end it.
  ASSERT_FALSE(in_a_job(::GetCurrentProcess()));
  const bool member = in_a_job(child.get());
  EXPECT_TRUE(member);
  if (!member) ::TerminateProcess(child.get(), 9);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run.get(), ChildOutcome::timed_out());
  // Not held up by the child that never ends: the limit and the bounded wait after it, with room.
  EXPECT_LT(std::chrono::steady_clock::now() - started, kLimit + 50s);
  ASSERT_EQ(::WaitForSingleObject(child.get(), kHangGuardMilliseconds), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(::GetExitCodeProcess(child.get(), &code));
  EXPECT_EQ(code, 1u);
}

// Starts meant to fail are run once: their outcome is the run's own.
TEST(RunChild, FailuresCarryTheirWindowsCode) {
  ProbeFolder probe;
  const std::u16string none[] = {u"exit", u"0"};
  EXPECT_EQ(run_child(probe.file(L"missing.exe"), none, u"C:\\", 30s),
            ChildOutcome::failed(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(run_child(probe.program(), none, std::u16string(u"C:\\\0x", 5), 30s),
            ChildOutcome::failed(ERROR_INVALID_PARAMETER));
  const std::u16string nul[] = {std::u16string(u"a\0b", 3)};
  EXPECT_EQ(run_child(probe.program(), nul, u"C:\\", 30s),
            ChildOutcome::failed(ERROR_INVALID_PARAMETER));
}

using test_support::RecordedCreate;
using test_support::refused_creates;
using test_support::refusing_create;

// The child is created in its job through the extended start-up information, which Windows reads
// only when its size is that of STARTUPINFOEXW: with a smaller one the job list is lost or the
// call fails. Wine reads the list whatever the size, so the size is read from the call itself.
TEST(RunChild, TheChildIsCreatedWithItsAttributeListAndNoInheritance) {
  refused_creates.clear();
  const std::u16string arguments[] = {u"--restore-system-proxy"};
  EXPECT_EQ(detail::run_child_with(&refusing_create, u"C:\\Z\\zelvor-client.exe", arguments,
                                   u"C:\\Z", 30s),
            ChildOutcome::failed(ERROR_ACCESS_DENIED));
  ASSERT_EQ(refused_creates.size(), 1u);
  const RecordedCreate& call = refused_creates[0];
  EXPECT_EQ(call.application, L"C:\\Z\\zelvor-client.exe");
  EXPECT_FALSE(call.inherit_handles);
  EXPECT_EQ(call.flags, static_cast<DWORD>(CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT |
                                           CREATE_UNICODE_ENVIRONMENT));
  EXPECT_TRUE(call.has_environment);
  EXPECT_EQ(call.folder, L"C:\\Z");
  EXPECT_EQ(call.startup_size, sizeof(STARTUPINFOEXW));
  EXPECT_EQ(call.startup_size, 112u);
  EXPECT_EQ(call.startup_flags, 0u);
  EXPECT_TRUE(call.has_attribute_list);
}

// Refuses the first creation as Wine does under load, and every later one as refusing_create does.
int creations = 0;
BOOL WINAPI refused_by_wine_first(LPCWSTR application, LPWSTR command_line,
                                  LPSECURITY_ATTRIBUTES process, LPSECURITY_ATTRIBUTES thread,
                                  BOOL inherit_handles, DWORD flags, LPVOID environment,
                                  LPCWSTR folder, LPSTARTUPINFOW startup,
                                  LPPROCESS_INFORMATION started) {
  if (creations++ == 0) {
    ::SetLastError(ERROR_INTERNAL_ERROR);
    return FALSE;
  }
  return refusing_create(application, command_line, process, thread, inherit_handles, flags,
                         environment, folder, startup, started);
}

// The tests' retry keys on the outcome the run gives for a start Wine refused: the run is made
// again after that, and not after any other refusal.
TEST(RunChild, TheTestsRunAgainAStartWineRefused) {
  creations = 0;
  refused_creates.clear();
  const std::u16string arguments[] = {u"exit", u"0"};
  EXPECT_EQ(until_started([&] {
              return detail::run_child_with(&refused_by_wine_first, u"C:\\Z\\probe.exe", arguments,
                                            u"C:\\Z", 30s);
            }),
            ChildOutcome::failed(ERROR_ACCESS_DENIED));
  EXPECT_EQ(refused_creates.size(), 1u);
}

}  // namespace
}  // namespace txn::children
