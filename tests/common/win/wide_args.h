#pragma once
// The entry of the test programs: the command line split into UTF-16 arguments, handed to `run`,
// and freed after it returns.

#include <windows.h>

#include <shellapi.h>

template <class Run>
int run_with_wide_args(Run run, int unreadable_exit_code = 2) {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argv == nullptr) return unreadable_exit_code;
  const int code = run(argc, argv);
  ::LocalFree(argv);
  return code;
}
