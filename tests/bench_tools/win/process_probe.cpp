/*
 * Reads another process's resource figures through a handle opened by id. Where the system reports
 * zero, it substitutes other sources: CPU time from the host's /proc stat file reached through the
 * Z: drive, and the handle count from the process's entries in the system-wide handle table
 * returned by NtQuerySystemInformation. ProcessProbe::open must succeed before sample. Each sample
 * rereads every figure and fails as a whole if any one cannot be read.
 */
#include "tests/bench_tools/win/process_probe.h"

#include <psapi.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace bench_tools::win {

namespace {

// The layout of SystemExtendedHandleInformation (64), as ntdll returns it.
struct HandleEntry {
  // Fields are read by casting the returned buffer, so their order and sizes must match that
  // layout exactly.
  void* object;
  ULONG_PTR process_id;
  ULONG_PTR handle_value;
  ULONG granted_access;
  USHORT creator_back_trace_index;
  USHORT object_type_index;
  ULONG handle_attributes;
  ULONG reserved;
};
// entries[1] is a variable-length tail: `count` entries follow in the buffer and are indexed past
// the declared bound.
struct HandleTable {
  ULONG_PTR count;
  ULONG_PTR reserved;
  HandleEntry entries[1];
};

std::optional<DWORD> handles_in_system_table(DWORD pid) {
  using Query = LONG(WINAPI*)(ULONG, void*, ULONG, ULONG*);
  // The function is resolved once and kept in a static. When the export is missing, every call
  // returns nothing.
  static const auto query = reinterpret_cast<Query>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
  if (query == nullptr) return std::nullopt;
  constexpr ULONG kSystemExtendedHandleInformation = 64;
  constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);
  // The buffer starts at 1 MiB and doubles on each length mismatch (1, 2, 4 … 256 MiB). A mismatch
  // at 256 MiB, or any other non-zero status, returns nothing.
  std::vector<char> buffer(1 << 20);
  for (;;) {
    ULONG length = 0;
    const LONG status = query(kSystemExtendedHandleInformation, buffer.data(),
                              static_cast<ULONG>(buffer.size()), &length);
    if (status == kInfoLengthMismatch && buffer.size() < (256u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (status != 0) return std::nullopt;
    break;
  }
  const auto* table = reinterpret_cast<const HandleTable*>(buffer.data());
  DWORD count = 0;
  for (ULONG_PTR i = 0; i < table->count; ++i)
    if (table->entries[i].process_id == pid) ++count;
  return count;
}

double to_ms(const FILETIME& t) {
  ULARGE_INTEGER v;
  v.LowPart = t.dwLowDateTime;
  v.HighPart = t.dwHighDateTime;
  // FILETIME counts 100 ns units, so 25,000,000 gives 2500 ms.
  return static_cast<double>(v.QuadPart) / 10000.0;
}

}  // namespace

std::optional<double> host_cpu_ms(unsigned long host_pid) {
  const std::wstring path = L"Z:\\proc\\" + std::to_wstring(host_pid) + L"\\stat";
  common::win::UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                               OPEN_EXISTING, 0, nullptr));
  if (!file) return std::nullopt;
  char text[1024];
  DWORD got = 0;
  if (!::ReadFile(file.get(), text, sizeof text - 1, &got, nullptr) || got == 0)
    return std::nullopt;
  text[got] = '\0';
  // Fields after the command name, which ends with the last ')': state is field 3, utime 14 and
  // stime 15, counted in clock ticks of 10 ms.
  const char* p = std::strrchr(text, ')');
  if (p == nullptr) return std::nullopt;
  unsigned long long utime = 0, stime = 0;
  // The last ')' is used because the command name may itself contain ')'. p + 2 skips ") " to the
  // state field, and the format skips fields 3 to 13 to read utime and stime: 120 and 30 ticks
  // give 1500 ms.
  if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) !=
      2) {
    return std::nullopt;
  }
  return static_cast<double>(utime + stime) * 10.0;
}

std::optional<ProcessProbe> ProcessProbe::open(DWORD pid, unsigned long host_pid) {
  common::win::UniqueHandle process(
      ::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | SYNCHRONIZE, FALSE, pid));
  if (!process) {
    // Falls back to limited query rights when full rights are refused. SYNCHRONIZE stays in both
    // requests so sample can test whether the process has exited.
    process.reset(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid));
  }
  if (!process) return std::nullopt;
  return ProcessProbe(std::move(process), pid, host_pid);
}

std::optional<ProcessSample> ProcessProbe::sample() const {
  // A zero-time wait that finds the handle signaled means the process has ended.
  if (::WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0) return std::nullopt;
  ProcessSample s;
  FILETIME created, exited, kernel, user;
  if (!::GetProcessTimes(process_.get(), &created, &exited, &kernel, &user)) return std::nullopt;
  s.cpu_ms = to_ms(kernel) + to_ms(user);
  // With a host pid, the host's figure replaces GetProcessTimes, and failing to read it fails the
  // whole sample.
  if (host_pid_ != 0) {
    const auto host = host_cpu_ms(host_pid_);
    if (!host) return std::nullopt;
    s.cpu_ms = *host;
  }
  PROCESS_MEMORY_COUNTERS_EX memory{};
  memory.cb = sizeof memory;
  if (!::GetProcessMemoryInfo(process_.get(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory),
                              sizeof memory)) {
    return std::nullopt;
  }
  s.private_bytes = memory.PrivateUsage != 0 ? memory.PrivateUsage : memory.PagefileUsage;
  s.working_set = memory.WorkingSetSize;
  if (!::GetProcessHandleCount(process_.get(), &s.handles)) return std::nullopt;
  if (s.handles == 0) {
    const auto counted = handles_in_system_table(pid_);
    if (!counted) return std::nullopt;
    s.handles = *counted;
  }
  // The tick is taken after every read, so elapsed times between samples run from the end of one
  // sample to the end of the next.
  s.taken_at_ms = ::GetTickCount64();
  return s;
}

}  // namespace bench_tools::win
