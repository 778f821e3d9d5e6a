/*
 * Starts a child with CreateProcessW inside a new kill-on-close job and waits for it with
 * await_child. run_child_with checks the paths, builds the command line and an environment of
 * nothing but SystemRoot, creates the job and a one-entry attribute list that puts the process
 * into the job at creation, and then starts the process. Win32StartedChild lends the process and
 * job handles to await_child; the UniqueHandle and job objects own them and close them on return.
 * The creation function is a parameter, so tests can see its arguments.
 */
#include "txn/children/win/run_child.h"

#include <windows.h>

#include <vector>

#include "common/win/attribute_list.h"
#include "common/win/handles.h"
#include "common/win/kill_on_close_job.h"
#include "txn/children/child_wait.h"
#include "txn/children/command_line.h"
#include "txn/sys/win/wide.h"
#include "txn/sys/win32_error.h"

namespace txn::children {
namespace {

constexpr UINT kWindowsDirectoryUnits = 32768;
// Asks for no window, for the attribute list to be read from STARTUPINFOEXW, and for an
// environment block of UTF-16 units.
constexpr DWORD kCreationFlags =
    CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT;
static_assert(kCreationFlags == 0x8080400);

std::uint32_t last_error() {
  return ::GetLastError();
}

class Win32StartedChild final : public StartedChild {
 public:
  // Holds the handles without owning them; the caller keeps them open while this object is in use.
  Win32StartedChild(HANDLE process, HANDLE job) : process_(process), job_(job) {}

  sys::WaitResult wait(std::uint32_t milliseconds) override {
    // Any result other than signalled or time-out is reported as failed, with GetLastError.
    switch (::WaitForSingleObject(process_, milliseconds)) {
      case WAIT_OBJECT_0:
        return sys::WaitResult::signalled();
      case WAIT_TIMEOUT:
        return sys::WaitResult::timed_out();
      default:
        return sys::WaitResult::failed(last_error());
    }
  }
  common::Result<std::uint32_t, std::uint32_t> exit_code() override {
    DWORD code = 0;
    if (!::GetExitCodeProcess(process_, &code)) return common::fail(last_error());
    return std::uint32_t{code};
  }
  std::uint32_t terminate_job(std::uint32_t exit_code) override {
    // Gives 0 on success, which is the value await_child checks for; otherwise the call's last
    // error.
    return ::TerminateJobObject(job_, exit_code) ? 0 : last_error();
  }

 private:
  HANDLE process_;
  HANDLE job_;
};

bool holds_nul(const sys::Path& text) {
  return text.find(u'\0') != sys::Path::npos;
}

}  // namespace

ChildOutcome run_child(const sys::Path& program, std::span<const std::u16string> arguments,
                       const sys::Path& working_folder, std::chrono::nanoseconds timeout) {
  return detail::run_child_with(&::CreateProcessW, program, arguments, working_folder, timeout);
}

ChildOutcome detail::run_child_with(CreateProcessFunction create, const sys::Path& program,
                                    std::span<const std::u16string> arguments,
                                    const sys::Path& working_folder,
                                    std::chrono::nanoseconds timeout) {
  // A NUL would cut short the path CreateProcessW sees, so both are refused with 87 before
  // anything is created; command_line checks the arguments.
  if (holds_nul(program) || holds_nul(working_folder)) {
    return ChildOutcome::failed(sys::kErrorInvalidParameter);
  }
  auto line = command_line(program, arguments);
  if (!line) return ChildOutcome::failed(line.error());

  std::vector<wchar_t> windows(kWindowsDirectoryUnits, L'\0');
  // On success the length comes back without its terminator; 0 or a length that does not fit the
  // buffer counts as failure.
  const UINT length = ::GetSystemWindowsDirectoryW(windows.data(), kWindowsDirectoryUnits);
  if (length == 0 || length >= kWindowsDirectoryUnits) return ChildOutcome::failed(last_error());
  std::u16string environment =
      environment_block(std::u16string(reinterpret_cast<const char16_t*>(windows.data()), length));

  auto job = common::win::create_kill_on_close_job();
  if (!job) return ChildOutcome::failed(job.error().code);
  auto attributes = common::win::AttributeList::create(1);
  if (!attributes) return ChildOutcome::failed(attributes.error());
  // The job-list attribute places the child in the job before any of its code runs, so every
  // process it starts is in the job too. The array has to stay alive until the process is created.
  HANDLE job_list[] = {job->get()};
  if (const DWORD error =
          attributes->update(PROC_THREAD_ATTRIBUTE_JOB_LIST, job_list, sizeof(job_list));
      error != 0) {
    return ChildOutcome::failed(error);
  }

  STARTUPINFOEXW startup{};
  static_assert(sizeof(startup) == 112);
  // cb must be the size of the extended structure, so that with EXTENDED_STARTUPINFO_PRESENT
  // CreateProcessW reads lpAttributeList.
  startup.StartupInfo.cb = sizeof(startup);
  startup.lpAttributeList = attributes->get();
  PROCESS_INFORMATION started{};
  // CreateProcessW may write into the command line.
  if (!create(sys::wide(program), sys::wide_buffer(*line), nullptr, nullptr, FALSE, kCreationFlags,
              environment.data(), sys::wide(working_folder), &startup.StartupInfo, &started)) {
    // last_error is read at once, before any other call can overwrite it.
    return ChildOutcome::failed(last_error());
  }
  // From here both handles are owned, so they close on every return below; nothing else here uses
  // the thread handle.
  const common::win::UniqueHandle process(started.hProcess);
  const common::win::UniqueHandle thread(started.hThread);

  // The job is released after the process and thread handles when the function returns; because
  // the job kills on close, that ends any process still in it, including a child that had not
  // ended after termination.
  Win32StartedChild child(process.get(), job->get());
  return await_child(child, timeout);
}

}  // namespace txn::children
