// The service's resource figures: one sample, or CPU time and memory over an idle period.

#include <cstdio>
#include <vector>

#include "tests/bench_tools/bench_requests.h"
#include "tests/bench_tools/win/commands.h"
#include "tests/bench_tools/win/process_probe.h"
#include "tests/bench_tools/win/service_session.h"

namespace bench_tools::win {

namespace {

// The pid given, or the pipe server's, learned through one capabilities request.
DWORD target_pid(const Options& options) {
  // An explicit --pid wins. Otherwise the pid comes from a capabilities exchange, and it stays 0
  // when that exchange could not connect.
  if (options.has(L"pid")) return static_cast<DWORD>(options.number(L"pid", 0));
  return pipe_exchange(options.text(L"pipe", kServicePipe), frame(capabilities_request(1)))
      .server_pid;
}

}  // namespace

void print_sample(const char* label, DWORD pid, const ProcessSample& s) {
  std::printf("%s pid=%lu cpu_ms=%.1f private_bytes=%llu working_set=%llu handles=%lu\n", label,
              pid, s.cpu_ms, static_cast<unsigned long long>(s.private_bytes),
              static_cast<unsigned long long>(s.working_set), s.handles);
}

// Samples every second for `seconds`; prints the first and last samples and the CPU share.
HostPids host_pids_of(const Options& options) {
  // Built from --host-pid and --wineserver-pid, each 0 when absent. measure_idle skips the
  // wineserver figures when that pid is 0.
  return {static_cast<unsigned long>(options.number(L"host-pid", 0)),
          static_cast<unsigned long>(options.number(L"wineserver-pid", 0))};
}

// Samples about once a second until `seconds` after the first sample, keeping the last sample and
// the peak private bytes. CPU share is the CPU-time difference over the tick difference: 600 ms
// over 60000 ms prints 1.000.
bool measure_idle(DWORD pid, double seconds, const HostPids& host) {
  const auto probe = ProcessProbe::open(pid, host.service);
  if (!probe) {
    std::printf("idle error=cannot_open_process pid=%lu\n", pid);
    return false;
  }
  // The wineserver's CPU time is read only before the first sample and after the last one,
  // bracketing the whole period.
  const auto wineserver_first = host.wineserver ? host_cpu_ms(host.wineserver) : std::nullopt;
  const auto first = probe->sample();
  if (!first) return false;
  std::uint64_t peak_private = first->private_bytes;
  ProcessSample last = *first;
  const ULONGLONG until = first->taken_at_ms + static_cast<ULONGLONG>(seconds * 1000);
  while (::GetTickCount64() < until) {
    ::Sleep(static_cast<DWORD>(std::min<ULONGLONG>(1000, until - ::GetTickCount64())));
    const auto s = probe->sample();
    if (!s) {
      std::printf("idle error=process_ended pid=%lu\n", pid);
      return false;
    }
    last = *s;
    peak_private = std::max(peak_private, s->private_bytes);
  }
  const auto wineserver_last = host.wineserver ? host_cpu_ms(host.wineserver) : std::nullopt;
  const double elapsed_ms = static_cast<double>(last.taken_at_ms - first->taken_at_ms);
  const double cpu_ms = last.cpu_ms - first->cpu_ms;
  print_sample("idle_first", pid, *first);
  print_sample("idle_last", pid, last);
  std::printf(
      "idle pid=%lu seconds=%.1f cpu_ms=%.1f cpu_percent=%.3f private_bytes=%llu "
      "private_bytes_peak=%llu handles=%lu\n",
      pid, elapsed_ms / 1000, cpu_ms, 100.0 * cpu_ms / elapsed_ms,
      static_cast<unsigned long long>(last.private_bytes),
      static_cast<unsigned long long>(peak_private), last.handles);
  // The line prints only when both reads succeeded, so value_or never supplies its 0.
  if (wineserver_first.has_value() && wineserver_last.has_value()) {
    const double spent = wineserver_last.value_or(0) - wineserver_first.value_or(0);
    std::printf("idle_wineserver seconds=%.1f cpu_ms=%.1f cpu_percent=%.3f\n", elapsed_ms / 1000,
                spent, 100.0 * spent / elapsed_ms);
  }
  return true;
}

int command_sample(const Options& options) {
  const DWORD pid = target_pid(options);
  const auto probe = ProcessProbe::open(pid, host_pids_of(options).service);
  // A single sample gives cpu_ms as the total since the process started, not a rate.
  const auto s = probe ? probe->sample() : std::nullopt;
  if (!s) {
    std::printf("sample error=cannot_sample pid=%lu\n", pid);
    return 1;
  }
  print_sample("sample", pid, *s);
  return 0;
}

int command_idle(const Options& options) {
  // Defaults to 60 seconds. Returns 1 when the process cannot be opened or a sample fails during
  // the period.
  return measure_idle(target_pid(options), options.real(L"seconds", 60), host_pids_of(options)) ? 0
                                                                                                : 1;
}

}  // namespace bench_tools::win
