#pragma once
// The client end of "\\.\pipe\zelvor-service-v3", opened only to a server proven to be the
// running service: the process serving that very pipe instance is the process the service
// control manager reports as the running "zelvor_service", alive, running as LocalSystem and
// started from the expected service binary. Blocking; the installer runs these calls on its
// blocking threads.

#include <windows.h>

#include <string_view>

#include "common/io_error.h"
#include "common/result.h"
#include "common/win/handles.h"
#include "managed_v3/identity/win/handle_chain.h"

namespace managed_v3::identity {

inline constexpr const wchar_t* kServicePipeName = L"\\\\.\\pipe\\zelvor-service-v3";

// A connected pipe whose server passed every check.
struct ServicePipe {
  common::win::UniqueHandle pipe;  // opened for overlapped input and output
  // The expected binary's trusted chain followed by the server's open image file.
  HandleChain image_handles;
  common::win::UniqueHandle process;  // SYNCHRONIZE and PROCESS_QUERY_LIMITED_INFORMATION
  DWORD process_id = 0;
};

struct ServicePipeFailure {
  // The pipe could not be opened; `error` carries the open's Windows error. Otherwise a check
  // failed ("service_identity_rejected").
  bool open_failed = false;
  common::IoError error;
};

// Opens the pipe (read and write data, read attributes, synchronize; every share mode;
// overlapped, identification-level quality of service) and proves its server, checking the
// server's id and the service's running pid before and after the process checks. Everything
// opened is closed on failure.
common::Result<ServicePipe, ServicePipeFailure> connect_verified_pipe(
    std::wstring_view expected_binary_path);

// The process id of the running "zelvor_service": its state must be SERVICE_RUNNING and its
// process id not 0. Every failure is "service_identity_rejected".
common::IoResult<DWORD> running_service_pid();

// After an exchange: the server is still running, still the pipe's server, still the running
// service's process.
common::IoResult<void> recheck_service_pipe(HANDLE pipe, HANDLE process, DWORD process_id);

namespace detail {
using CreateFileFunction = decltype(&::CreateFileW);
// connect_verified_pipe with the system's open supplied, so that tests can see its arguments:
// the quality of service the server gets shows nowhere else under Wine.
common::Result<ServicePipe, ServicePipeFailure> connect_verified_pipe_with(
    CreateFileFunction open, std::wstring_view expected_binary_path);
}  // namespace detail

}  // namespace managed_v3::identity
