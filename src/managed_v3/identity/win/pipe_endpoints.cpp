/*
 * Probes named pipes by opening them and reading only whether the open worked or why it failed.
 * UniqueHandle closes any opened handle at once. endpoints_absent needs both old pipes to report
 * not found.
 */
#include "managed_v3/identity/win/pipe_endpoints.h"

#include "common/win/handles.h"

namespace managed_v3::identity {
namespace {

constexpr DWORD kProbeAccess =
    FILE_READ_DATA | FILE_WRITE_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE;      // 0x100083
// Identification-level quality of service lets the pipe's server identify this caller but not
// impersonate it.
constexpr DWORD kProbeFlags = SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;  // 0x110000

}  // namespace

EndpointState endpoint_state(const wchar_t* pipe_name) {
  return detail::endpoint_state_with(&::CreateFileW, pipe_name);
}

EndpointState detail::endpoint_state_with(CreateFileFunction open, const wchar_t* pipe_name) {
  common::win::UniqueHandle pipe(open(pipe_name, kProbeAccess,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, kProbeFlags, nullptr));
  // Any successful open proves that a server is present.
  if (pipe) return EndpointState::present;
  switch (::GetLastError()) {
    case ERROR_ACCESS_DENIED:
    // A busy or denied pipe still has a server instance. Only not found counts as absent, and
    // every other error stays unknown.
    case ERROR_PIPE_BUSY:
      return EndpointState::present;
    case ERROR_FILE_NOT_FOUND:
      return EndpointState::absent;
    default:
      return EndpointState::unknown;
  }
}

bool endpoints_absent() {
  // An unknown state is not absent, so a pipe whose state cannot be read blocks placement.
  return endpoint_state(kOldServicePipe) == EndpointState::absent &&
         endpoint_state(kOldCorePipe) == EndpointState::absent;
}

}  // namespace managed_v3::identity
