#pragma once
// Resource figures of another process by id: CPU time, private bytes and handle count.

#include <windows.h>

#include <cstdint>
#include <optional>

#include "common/win/handles.h"

namespace bench_tools::win {

struct ProcessSample {
  // User plus kernel time since the process started: from GetProcessTimes, or, when the probe
  // knows the process's host (Linux) process id under Wine, from the host's accounting, which
  // Wine does not pass on for other processes.
  double cpu_ms = 0;
  // PrivateUsage; where the system leaves it 0 (Wine), PagefileUsage, which Windows reports as
  // the same commit charge and Wine fills with the process's resident anonymous memory.
  std::uint64_t private_bytes = 0;
  std::uint64_t working_set = 0;
  // GetProcessHandleCount; where the system reports 0 (Wine), the process's entries in the
  // system handle table.
  DWORD handles = 0;
  ULONGLONG taken_at_ms = 0;  // GetTickCount64 when sampled
};

class ProcessProbe {
 public:
  // `host_pid`: the Linux process id of the same process under Wine, or 0.
  static std::optional<ProcessProbe> open(DWORD pid, unsigned long host_pid = 0);
  // Nothing when the process has ended or a figure cannot be read.
  std::optional<ProcessSample> sample() const;
  DWORD pid() const { return pid_; }

 private:
  ProcessProbe(common::win::UniqueHandle process, DWORD pid, unsigned long host_pid)
      : process_(std::move(process)), pid_(pid), host_pid_(host_pid) {}
  common::win::UniqueHandle process_;
  DWORD pid_ = 0;
  unsigned long host_pid_ = 0;
};

// CPU time of a host (Linux) process in ms, read through Wine's Z: drive; nothing when it cannot
// be read.
std::optional<double> host_cpu_ms(unsigned long host_pid);

}  // namespace bench_tools::win
