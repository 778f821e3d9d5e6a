/*
 * Builds the core's command and environment and starts the process with CreateProcessW. Text is
 * copied between wide and UTF-16 strings so that core_command_line and core_environment_block can
 * build the command line and the environment. spawn_contained_with starts the process with the
 * null device as its only inherited handle and, when asked, assigns it to a new kill-on-close job;
 * the creation function is a parameter so that tests can supply their own.
 */
#include "managed_v3/runtime/win/core_spawn.h"

#include <windows.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "common/win/attribute_list.h"
#include "common/win/handles.h"
#include "common/win/kill_on_close_job.h"
#include "managed_v3/runtime/core_command.h"
#include "managed_v3/runtime/win/core_process.h"

namespace managed_v3::runtime::win {
namespace {

// The two conversions copy one code unit at a time, which keeps the text intact only because both
// character types have the same size.
static_assert(sizeof(wchar_t) == sizeof(char16_t));

std::u16string as_u16(std::wstring_view text) {
  return std::u16string(text.begin(), text.end());
}
std::wstring as_wide(std::u16string_view text) {
  return std::wstring(text.begin(), text.end());
}

// An attribute list that lets the child inherit exactly the given handles.
class InheritList {
 public:
  // When the list cannot be created or updated, list_ stays empty and get returns null, which the
  // caller treats as a failure; the vector is kept as a member because the list points into its
  // storage.
  explicit InheritList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    auto list = common::win::AttributeList::create(1);
    if (!list || list->update(PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                              handles_.size() * sizeof(HANDLE)) != 0) {
      return;
    }
    list_.emplace(std::move(*list));
  }

  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_ ? list_->get() : nullptr; }

 private:
  std::vector<HANDLE> handles_;
  std::optional<common::win::AttributeList> list_;
};

}  // namespace

CoreCommand core_command(const std::wstring& executable, const std::wstring& folder,
                         const std::wstring& config_path) {
  CoreCommand command;
  command.executable = executable;
  command.command_line =
      as_wide(core_command_line(as_u16(executable), as_u16(folder), as_u16(config_path)));
  command.current_directory = folder;
  return command;
}

common::Result<void, ErrorCode> core_environment(CoreCommand& command) {
  std::vector<wchar_t> buffer(kWindowsDirectoryCapacity, L'\0');
  // The returned length and the whole buffer go to windows_directory_from, which rejects a folder
  // that could not be read or is not a usable absolute path.
  const UINT length =
      ::GetSystemWindowsDirectoryW(buffer.data(), static_cast<UINT>(kWindowsDirectoryCapacity));
  const auto folder =
      windows_directory_from(as_u16(std::wstring_view(buffer.data(), buffer.size())), length);
  if (!folder) return common::fail(ErrorCode::CoreFailed);
  command.environment = as_wide(core_environment_block(*folder));
  return {};
}

common::Result<SpawnedCore, ErrorCode> spawn_contained(bool per_core_job,
                                                       const CoreCommand& command) {
  return detail::spawn_contained_with(&::CreateProcessW, per_core_job, command);
}

common::Result<SpawnedCore, ErrorCode> detail::spawn_contained_with(CreateProcessFunction create,
                                                                    bool per_core_job,
                                                                    const CoreCommand& command) {
  common::win::JobHandle job;
  if (per_core_job) {
    // The job is made before the process, so a failure here means nothing was started.
    auto made = common::win::create_kill_on_close_job();
    if (!made) return common::fail(ErrorCode::CoreFailed);
    job = std::move(*made);
  }
  // An empty environment means core_environment has not filled it, so nothing is started.
  if (command.environment.empty()) return common::fail(ErrorCode::CoreFailed);

  // The null device as the core's standard handles, the only handle it inherits.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  common::win::UniqueHandle null_device(
      ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inheritable, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!null_device) return common::fail(ErrorCode::CoreFailed);
  InheritList inherit({null_device.get()});
  if (!inherit.get()) return common::fail(ErrorCode::CoreFailed);

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  // With this flag the child uses the three null-device handles below as its standard input,
  // output and error.
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = null_device.get();
  startup.StartupInfo.hStdOutput = null_device.get();
  startup.StartupInfo.hStdError = null_device.get();
  startup.lpAttributeList = inherit.get();

  // CreateProcessW may write into the command line.
  std::wstring command_line = command.command_line;
  // Copies are made because CreateProcessW receives writable pointers to both.
  std::wstring environment = command.environment;
  PROCESS_INFORMATION started{};
  // Inheritance is switched on, but the attribute list restricts it to the null device.
  if (!create(command.executable.c_str(), command_line.data(), nullptr, nullptr, TRUE,
              CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
              environment.data(), command.current_directory.c_str(), &startup.StartupInfo,
              &started)) {
    return common::fail(ErrorCode::CoreFailed);
  }
  common::win::UniqueHandle process(started.hProcess);
  // The thread handle is only owned so that it closes on return; the child keeps the process
  // handle alone.
  common::win::UniqueHandle thread(started.hThread);

  common::Result<void, ErrorCode> job_outcome;
  // The assignment happens after the process already runs, so a failed assignment still returns
  // the child, with its job dropped and job_outcome CoreFailed.
  if (per_core_job && !::AssignProcessToJobObject(job.get(), process.get())) {
    job.reset();
    job_outcome = common::fail(ErrorCode::CoreFailed);
  }
  return SpawnedCore{
      std::make_unique<Win32CoreChild>(std::move(process), started.dwProcessId, std::move(job)),
      job_outcome};
}

}  // namespace managed_v3::runtime::win
