#pragma once
// Whether the pipes of older installs, "\\.\pipe\zelvor-service" and "\\.\pipe\zelvor-mihomo",
// are absent: files may be placed only when nothing serves them.

#include <windows.h>

namespace managed_v3::identity {

inline constexpr const wchar_t* kOldServicePipe = L"\\\\.\\pipe\\zelvor-service";
inline constexpr const wchar_t* kOldCorePipe = L"\\\\.\\pipe\\zelvor-mihomo";

enum class EndpointState {
  present,  // the open succeeded, or failed with access denied or pipe busy
  absent,   // the open failed with file not found
  unknown,  // any other failure
};

// Opens the pipe for reading, writing and attributes with identification-level quality of
// service, and closes it at once.
EndpointState endpoint_state(const wchar_t* pipe_name);

// True only when both pipes report not found.
bool endpoints_absent();

namespace detail {
using CreateFileFunction = decltype(&::CreateFileW);
// endpoint_state with the system's open supplied, so that tests can see its arguments.
EndpointState endpoint_state_with(CreateFileFunction open, const wchar_t* pipe_name);
}  // namespace detail

}  // namespace managed_v3::identity
