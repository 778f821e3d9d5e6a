#pragma once
// The load client's commands; each prints "key=value" result lines on standard output and
// returns the process exit code (0 when every check held).

#include "tests/bench_tools/win/options.h"

namespace bench_tools::win {

int command_reply_size(const Options& options);
int command_latency(const Options& options);
int command_throughput(const Options& options);
int command_sample(const Options& options);
int command_idle(const Options& options);
int command_apply(const Options& options);
int command_core_kills(const Options& options);
int command_soak(const Options& options);
int command_tcp_table(const Options& options);
int command_check_cost(const Options& options);

}  // namespace bench_tools::win

#include <windows.h>

#include "tests/bench_tools/win/process_probe.h"

namespace bench_tools::win {

// Shared by the commands.
void print_sample(const char* label, DWORD pid, const ProcessSample& sample);
// Under Wine, `host_pid` (the service's Linux process id) gives its true CPU time and
// `wineserver_pid` the CPU time the Wine server spent meanwhile on every process of the prefix.
struct HostPids {
  unsigned long service = 0;
  unsigned long wineserver = 0;
};
HostPids host_pids_of(const Options& options);
bool measure_idle(DWORD pid, double seconds, const HostPids& host);

}  // namespace bench_tools::win
