// The core's Win32 process and job layer on real processes under Wine: the bare environment, the
// child's exit check, termination, asynchronous wait and release, and a per-core job that ends what
// the core started. What Wine does not tell, the start's inherit flag and start-up size, is read at
// the call.

#include <gtest/gtest.h>

#include <vector>

#include "common/win/kill_on_close_job.h"
#include "managed_v3/runtime/win/core_process.h"
#include "managed_v3/runtime/win/core_spawn.h"
#include "tests/common/run_async.h"
#include "tests/common/win/recorded_calls.h"
#include "tests/managed_v3/runtime/win/test_support.h"

namespace {

using namespace managed_v3::runtime;
using namespace managed_v3::runtime::win;
using namespace runtime_win_test;
using managed_v3::ErrorCode;
using test_support::run_async;

std::wstring windows_directory() {
  wchar_t buffer[MAX_PATH];
  const UINT length = ::GetSystemWindowsDirectoryW(buffer, MAX_PATH);
  return std::wstring(buffer, length);
}

std::wstring temp_file(const wchar_t* name) {
  wchar_t temp[MAX_PATH];
  ::GetTempPathW(MAX_PATH, temp);
  return std::wstring(temp) + name + std::to_wstring(::GetCurrentProcessId());
}

// The waits below end at their event; their limit is a hang guard that no machine reaches, and
// far below the holding core's own ten minutes, so that only the event under test ends a wait.
constexpr DWORD kHangGuardMilliseconds = 60000;

// A command that runs the stand-in core in its waiting mode.
CoreCommand holding_command() {
  const std::wstring core = stand_in_core();
  CoreCommand command;
  command.executable = core;
  command.command_line = L"\"" + core + L"\" --hold-ms 600000";
  command.current_directory = windows_directory();
  EXPECT_TRUE(core_environment(command));
  return command;
}

// A core that starts a process of its own (the stand-in core, waiting) once `flag` exists: the
// core is put into its job only after its start, and what it starts before that would not be in
// the job.
CoreCommand starting_command(const std::wstring& flag) {
  CoreCommand command = holding_command();
  command.command_line =
      L"\"" + command.executable + L"\" --start-when \"" + flag + L"\" --hold-ms 600000";
  return command;
}

TEST(CoreLayer, CommandAndEnvironmentOfAGeneration) {
  CoreCommand command = core_command(L"C:\\Zelvor Root\\zelvor-mihomo.exe",
                                     L"C:\\Zelvor Root\\.zelvor-service-v3\\generation-1-00",
                                     L"C:\\Zelvor Root\\.zelvor-service-v3\\generation-1-00\\"
                                     L"managed.yaml");
  EXPECT_EQ(command.command_line,
            L"\"C:\\Zelvor Root\\zelvor-mihomo.exe\" -d "
            L"\"C:\\Zelvor Root\\.zelvor-service-v3\\generation-1-00\" -f "
            L"\"C:\\Zelvor Root\\.zelvor-service-v3\\generation-1-00\\managed.yaml\"");
  EXPECT_EQ(command.current_directory, L"C:\\Zelvor Root\\.zelvor-service-v3\\generation-1-00");
  ASSERT_TRUE(core_environment(command));
  const std::wstring windows = windows_directory();
  EXPECT_EQ(command.environment,
            L"SystemRoot=" + windows + L'\0' + L"WINDIR=" + windows + L'\0' + L'\0');
}

// The core started as the service starts it, seen from inside (the stand-in core reports how it
// was started before it reads its configuration; without one it then ends): it runs in its
// generation folder with the arguments the service wrote, the null device as each standard
// handle, and a console of its own without a window (not one it would share with the service).
TEST(CoreLayer, TheCoreRunsInItsFolderWithTheNullDeviceAndNoWindow) {
  const std::wstring folder = temp_file(L"zelvor launch ");
  ASSERT_TRUE(::CreateDirectoryW(folder.c_str(), nullptr) ||
              ::GetLastError() == ERROR_ALREADY_EXISTS);
  const std::wstring config = folder + L"\\managed.yaml";
  const std::wstring report = folder + L"\\cache.db";
  CoreCommand command = core_command(stand_in_core(), folder, config);
  ASSERT_TRUE(core_environment(command));
  auto spawned = spawn_contained(false, command);
  ASSERT_TRUE(spawned);
  ASSERT_TRUE(run_async(spawned->child->wait_exit()));
  const std::string facts = read_file(report);
  ::DeleteFileW(report.c_str());
  ::RemoveDirectoryW(folder.c_str());
  const auto text = [](const std::wstring& ascii) {
    return std::string(ascii.begin(), ascii.end());
  };
  EXPECT_EQ(facts,
            "directory=" + text(folder) + "\nargument=-d\nargument=" + text(folder) +
                "\nargument=-f\nargument=" + text(config) +
                "\nstdin=null\nstdout=null\nstderr=null\nconsole=own\nconsole_window=no\nend\n");
}

// The core inherits its standard handles and nothing else, whatever inheritable handles the
// service holds while it starts the core.
TEST(CoreLayer, TheCoreInheritsNoOtherHandle) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  common::win::UniqueHandle event(::CreateEventW(&inheritable, TRUE, FALSE, nullptr));
  ASSERT_TRUE(event);
  auto spawned = spawn_contained(false, holding_command());
  ASSERT_TRUE(spawned);
  auto reference = spawned->child->duplicate_live();
  ASSERT_TRUE(reference);
  common::win::UniqueHandle core(::OpenProcess(PROCESS_DUP_HANDLE, FALSE, (*reference)->id()));
  ASSERT_TRUE(core);
  // An inherited handle has the same value in the core: signalling through a copy of the core's
  // handle of that value would signal the event.
  HANDLE copy = nullptr;
  if (::DuplicateHandle(core.get(), event.get(), ::GetCurrentProcess(), &copy, 0, FALSE,
                        DUPLICATE_SAME_ACCESS)) {
    common::win::UniqueHandle held(copy);
    (void)::SetEvent(held.get());
  }
  EXPECT_EQ(::WaitForSingleObject(event.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT))
      << "the core inherited the event";
  ASSERT_TRUE(spawned->child->terminate(1));
  ASSERT_TRUE(run_async(spawned->child->wait_exit()));
}

using test_support::RecordedCreate;
using test_support::refused_creates;
using test_support::refusing_create;

// The core gets its null standard handles by inheritance, limited by the attribute list to those:
// without the inherit flag Windows would give it none, and without the extended size it would not
// read the list. Wine gives a child its standard handles without inheritance, so the flags are
// read from the call itself.
TEST(CoreLayer, TheCoreIsCreatedToInheritItsStandardHandlesThroughItsList) {
  refused_creates.clear();
  auto refused = detail::spawn_contained_with(&refusing_create, false, holding_command());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ErrorCode::CoreFailed);
  ASSERT_EQ(refused_creates.size(), 1u);
  const RecordedCreate& call = refused_creates[0];
  EXPECT_TRUE(call.inherit_handles);
  EXPECT_EQ(call.flags, static_cast<DWORD>(CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT |
                                           EXTENDED_STARTUPINFO_PRESENT));
  EXPECT_EQ(call.startup_size, sizeof(STARTUPINFOEXW));
  EXPECT_EQ(call.startup_flags, static_cast<DWORD>(STARTF_USESTDHANDLES));
  EXPECT_TRUE(call.one_inheritable_standard_handle);
  EXPECT_TRUE(call.has_attribute_list);
}

TEST(CoreLayer, TheCoreSeesOnlySystemRootAndWindir) {
  const std::wstring out = temp_file(L"zelvor-env-");
  ::DeleteFileW(out.c_str());
  CoreCommand command;
  command.executable = windows_directory() + L"\\system32\\cmd.exe";
  command.command_line = L"cmd.exe /c set > \"" + out + L"\"";
  command.current_directory = windows_directory();
  ASSERT_TRUE(core_environment(command));
  auto spawned = spawn_contained(false, command);
  ASSERT_TRUE(spawned);
  ASSERT_TRUE(spawned->job);
  ASSERT_TRUE(run_async(spawned->child->wait_exit()));
  const std::string text = read_file(out);
  ::DeleteFileW(out.c_str());
  EXPECT_NE(text.find("SystemRoot="), std::string::npos) << text;
  EXPECT_NE(text.find("WINDIR="), std::string::npos) << text;
  EXPECT_EQ(text.find("PATH="), std::string::npos) << text;
  EXPECT_EQ(text.find("TEMP="), std::string::npos) << text;
}

TEST(CoreLayer, AChildIsCheckedTerminatedAndWaitedWithoutBlocking) {
  auto spawned = spawn_contained(false, holding_command());
  ASSERT_TRUE(spawned);
  CoreChild& child = *spawned->child;
  ASSERT_TRUE(child.has_exited());
  EXPECT_FALSE(*child.has_exited());
  auto reference = child.duplicate_live();
  ASSERT_TRUE(reference);
  EXPECT_TRUE((*reference)->is_running());
  auto watcher = open_process((*reference)->id());
  ASSERT_TRUE(watcher);

  ASSERT_TRUE(child.terminate(1));
  ASSERT_TRUE(run_async(child.wait_exit()));
  EXPECT_EQ(exit_code_of(watcher.get()), 1u);
  EXPECT_TRUE(*child.has_exited());
  EXPECT_FALSE((*reference)->is_running());
  // Ending an ended process again counts as done; a second reference is refused.
  EXPECT_TRUE(child.terminate(1));
  auto late = child.duplicate_live();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), ErrorCode::IdentityRejected);
  // Waiting for an ended process returns at once.
  EXPECT_TRUE(run_async(child.wait_exit()));
}

// A refused termination counts as done only once the process has really ended: a core taken for
// ended while it runs would be waited for without end.
TEST(CoreLayer, ARefusedTerminationCountsOnlyForAnEndedProcess) {
  auto spawned = spawn_contained(false, holding_command());
  ASSERT_TRUE(spawned);
  auto reference = spawned->child->duplicate_live();
  ASSERT_TRUE(reference);
  const DWORD pid = (*reference)->id();
  // A handle that may wait and ask but not terminate: the system answers access denied.
  Win32CoreChild limited(open_process(pid), pid, common::win::JobHandle{});

  auto refused = limited.terminate(1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ErrorCode::CoreFailed);
  ASSERT_TRUE(limited.has_exited());
  EXPECT_FALSE(*limited.has_exited());

  ASSERT_TRUE(spawned->child->terminate(1));
  ASSERT_TRUE(run_async(spawned->child->wait_exit()));
  EXPECT_TRUE(limited.terminate(1));
}

TEST(CoreLayer, TheRuntimesReferenceEndsTheCore) {
  auto spawned = spawn_contained(false, holding_command());
  ASSERT_TRUE(spawned);
  auto reference = spawned->child->duplicate_live();
  ASSERT_TRUE(reference);
  std::shared_ptr<CoreTerminator> runtime_side = *reference;
  runtime_side->terminate(1);
  ASSERT_TRUE(run_async(spawned->child->wait_exit()));
}

TEST(CoreLayer, ReleasingARunningChildEndsIt) {
  auto spawned = spawn_contained(false, holding_command());
  ASSERT_TRUE(spawned);
  auto reference = spawned->child->duplicate_live();
  ASSERT_TRUE(reference);
  auto watcher = open_process((*reference)->id());
  spawned->child.reset();
  EXPECT_EQ(::WaitForSingleObject(watcher.get(), kHangGuardMilliseconds), WAIT_OBJECT_0);
  EXPECT_EQ(exit_code_of(watcher.get()), 1u);
}

// Without a job of its own the core is in no job at all: so the test itself is in none, and a job
// that holds a core started with one can only be the core's own.
TEST(CoreLayer, WithoutAPerCoreJobTheCoreIsInNoJob) {
  auto spawned = spawn_contained(false, holding_command());
  ASSERT_TRUE(spawned);
  auto reference = spawned->child->duplicate_live();
  ASSERT_TRUE(reference);
  EXPECT_EQ(job_membership((*reference)->id()), Membership::outside);
}

TEST(CoreLayer, APerCoreJobEndsWhatTheCoreStartedWhenItCloses) {
  const std::wstring flag = temp_file(L"zelvor-core-starts-");
  ::DeleteFileW(flag.c_str());
  auto spawned = spawn_contained(true, starting_command(flag));
  ASSERT_TRUE(spawned);
  ASSERT_TRUE(spawned->job) << "assigning the core to its own job failed";
  auto reference = spawned->child->duplicate_live();
  ASSERT_TRUE(reference);
  const DWORD core = (*reference)->id();
  EXPECT_EQ(job_membership(core), Membership::inside) << "the core runs outside its job";
  // Only now may the core start a process of its own.
  ASSERT_TRUE(write_file(flag, ""));
  std::vector<DWORD> started;
  const bool found =
      wait_until([&] { return !(started = children_of(core)).empty(); }, kHangGuardMilliseconds);
  ::DeleteFileW(flag.c_str());
  ASSERT_TRUE(found) << "the core started nothing";
  auto grandchild = open_process(started.front());
  ASSERT_TRUE(grandchild);
  EXPECT_EQ(job_membership(started.front()), Membership::inside)
      << "what the core started runs outside the core's job";
  spawned->child.reset();
  const DWORD ended = ::WaitForSingleObject(grandchild.get(), kHangGuardMilliseconds);
  EXPECT_EQ(ended, WAIT_OBJECT_0) << "the core's own job did not end what the core started";
  if (ended != WAIT_OBJECT_0) {
    // Not left behind for the tests after this one.
    common::win::UniqueHandle left(::OpenProcess(PROCESS_TERMINATE, FALSE, started.front()));
    if (left) ::TerminateProcess(left.get(), 1);
  }
}

// A kill-on-close job is a new job each time, and closing its last handle ends what runs in it.
TEST(CoreLayer, AKillOnCloseJobIsNewAndEndsItsProcessesWhenItCloses) {
  auto first = common::win::create_kill_on_close_job();
  auto second = common::win::create_kill_on_close_job();
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  auto spawned = spawn_contained(false, holding_command());
  ASSERT_TRUE(spawned);
  auto reference = spawned->child->duplicate_live();
  ASSERT_TRUE(reference);
  common::win::UniqueHandle core(
      ::OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE | PROCESS_QUERY_INFORMATION | SYNCHRONIZE,
                    FALSE, (*reference)->id()));
  ASSERT_TRUE(core);
  ASSERT_TRUE(::AssignProcessToJobObject(first->get(), core.get()));
  BOOL in_second = TRUE;
  ASSERT_TRUE(::IsProcessInJob(core.get(), second->get(), &in_second));
  EXPECT_FALSE(in_second) << "the second job is the first";
  second->reset();
  first->reset();
  EXPECT_EQ(::WaitForSingleObject(core.get(), kHangGuardMilliseconds), WAIT_OBJECT_0)
      << "closing the job left the core running";
}

TEST(CoreLayer, NothingStartsWithoutAnEnvironmentOrFromAMissingProgram) {
  CoreCommand command = holding_command();
  CoreCommand bare = command;
  bare.environment.clear();
  auto refused = spawn_contained(false, bare);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ErrorCode::CoreFailed);
  command.executable = L"C:\\missing\\zelvor-mihomo.exe";
  auto missing = spawn_contained(true, command);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ErrorCode::CoreFailed);
}

}  // namespace
