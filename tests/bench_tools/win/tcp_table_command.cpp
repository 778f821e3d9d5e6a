// The cost of reading the system TCP table, which the service reads for every controller request
// to prove that the connection belongs to the core (owner process ids), and of the same table
// without owners, as a reference.

// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <cstdio>
#include <vector>

#include "tests/bench_tools/latency_stats.h"
#include "tests/bench_tools/win/commands.h"
#include "tests/bench_tools/win/service_session.h"

namespace bench_tools::win {

namespace {

// Milliseconds of one complete read (size query and read), or a negative value on failure.
double read_once(TCP_TABLE_CLASS table_class, DWORD& rows) {
  const double start = now_us();
  DWORD size = 0;
  ::GetExtendedTcpTable(nullptr, &size, FALSE, AF_INET, table_class, 0);
  std::vector<char> buffer(size + 64 * 1024);
  size = static_cast<DWORD>(buffer.size());
  if (::GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET, table_class, 0) != NO_ERROR)
    return -1;
  rows = *reinterpret_cast<const DWORD*>(buffer.data());
  return (now_us() - start) / 1000;
}

}  // namespace

int command_tcp_table(const Options& options) {
  const std::size_t count = options.number(L"count", 20);
  const struct {
    const char* name;
    TCP_TABLE_CLASS table_class;
  } classes[] = {{"owner_pid_all", TCP_TABLE_OWNER_PID_ALL}, {"basic_all", TCP_TABLE_BASIC_ALL}};
  for (const auto& c : classes) {
    std::vector<double> ms;
    DWORD rows = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const double elapsed = read_once(c.table_class, rows);
      if (elapsed < 0) {
        std::printf("tcp_table class=%s error=read_failed\n", c.name);
        return 1;
      }
      ms.push_back(elapsed);
    }
    const auto s = summarize(ms);
    std::printf("tcp_table class=%s count=%zu rows=%lu median_ms=%.1f p99_ms=%.1f\n", c.name,
                s.count, rows, s.median, s.p99);
  }
  return 0;
}

}  // namespace bench_tools::win
