#pragma once
// Programs a test starts from an install root and leaves running ("--hold-ms": the stand-in core
// sleeps for ten minutes), each in a kill-on-close job of the test's, so none outlives the test.

#include <windows.h>

#include <string>
#include <vector>

#include "common/win/handles.h"
#include "common/win/kill_on_close_job.h"
#include "tests/common/win/start_process.h"

namespace txn::test {

class HoldingPrograms {
 public:
  HoldingPrograms() {
    auto job = common::win::create_kill_on_close_job();
    if (job) job_ = std::move(*job);
  }
  ~HoldingPrograms() {
    job_.reset();
    for (const auto& process : processes_) ::WaitForSingleObject(process.get(), 5000);
  }
  HoldingPrograms(const HoldingPrograms&) = delete;
  HoldingPrograms& operator=(const HoldingPrograms&) = delete;

  bool ready() const { return job_.valid(); }

  // Starts the program; its handle (all access) stays here. Null when it could not start.
  HANDLE start(const std::wstring& exe) {
    std::wstring command = L"\"" + exe + L"\" --hold-ms 600000";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION started{};
    if (!test_support::create_process(exe.c_str(), command.data(), FALSE, CREATE_NO_WINDOW, nullptr,
                                      nullptr, &startup, &started)) {
      return nullptr;
    }
    ::CloseHandle(started.hThread);
    ::AssignProcessToJobObject(job_.get(), started.hProcess);
    processes_.emplace_back(started.hProcess);
    return started.hProcess;
  }

 private:
  common::win::JobHandle job_;
  std::vector<common::win::UniqueHandle> processes_;
};

}  // namespace txn::test
