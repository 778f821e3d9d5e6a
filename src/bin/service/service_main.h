#pragma once
// The service's process entry and its hand-over to the service control manager.

#include <windows.h>

#include <cstdio>

namespace service {

using Dispatcher = BOOL (*)(const SERVICE_TABLE_ENTRYW*);

// Answers one control from the service control manager (RegisterServiceCtrlHandlerExW).
DWORD WINAPI handle_control(DWORD control, DWORD event_type, LPVOID event_data, LPVOID context);

void WINAPI service_main(DWORD argc, LPWSTR* argv);

// The body of main: installs the logger and runs the dispatcher. Returns the process exit code;
// a dispatcher failure writes "Error: " and its description to err and returns 1.
int run_main(Dispatcher dispatcher, std::FILE* err);

}  // namespace service
