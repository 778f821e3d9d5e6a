#pragma once
// The access a handle was granted, as the system recorded it when the handle was opened: what a
// test reads to see the rights that code asked for on a handle it keeps.

#include <windows.h>

namespace test_support {

// NtQueryObject(ObjectBasicInformation); 0xFFFFFFFF when the query fails. A file opened for
// synchronous I/O also holds SYNCHRONIZE, which CreateFileW adds.
inline ACCESS_MASK granted_access(HANDLE handle) {
  struct BasicInformation {
    ULONG attributes;
    ACCESS_MASK granted_access;
    ULONG handle_count;
    ULONG pointer_count;
    ULONG reserved[10];
  };
  using Query = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
  static const auto query = reinterpret_cast<Query>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
  BasicInformation info{};
  ULONG length = 0;
  if (query == nullptr || query(handle, 0, &info, sizeof info, &length) < 0) return 0xFFFFFFFF;
  return info.granted_access;
}

}  // namespace test_support
