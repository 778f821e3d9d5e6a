#pragma once
// The proof that what runs under the service name "zelvor_service" is the install's own: an
// own-process LocalSystem service with a strictly formed absolute binary path; that binary is a
// file named "zelvor-service.exe", below a folder that has a parent, reached through trusted
// folders; and, when the service runs, its process is alive, runs as LocalSystem and was
// started from that very file. The proof keeps a handle open on everything it examined for as
// long as it lives.
//
// Every refusal is "service_identity_rejected" (kind permission denied), except a misnamed
// binary or one that lies too high in the folder tree, which is "unsafe_installation" (kind
// other). The reason for a rejection is not told apart. Blocking; keeps no state between calls.

#include <windows.h>

#include <string>
#include <string_view>

#include "common/io_error.h"
#include "common/result.h"
#include "common/win/handles.h"
#include "managed_v3/identity/service_process.h"
#include "managed_v3/identity/win/handle_chain.h"
#include "managed_v3/identity/win/service_process_system.h"

namespace managed_v3::identity {

inline constexpr const wchar_t* kServiceName = L"zelvor_service";
inline constexpr std::string_view kUnsafeInstallationText = "unsafe_installation";

// The service binary's trusted chain and its path (quotes already removed).
struct ServiceBinaryPaths {
  HandleChain chain;
  std::wstring path;
};

enum class BinaryRefusal {
  unsafe,     // misnamed, or directly in a volume's root folder
  untrusted,  // the trusted open refused the path
};

common::Result<ServiceBinaryPaths, BinaryRefusal> service_binary_paths(std::wstring_view path);

// service_binary_paths with its refusals as errors: "unsafe_installation" (kind other) or
// "service_identity_rejected".
common::IoResult<ServiceBinaryPaths> check_service_binary(std::wstring_view path);

// The proven installed service.
struct ServiceIdentity {
  // Whether the service had a live process when the proof was taken and, when it had, that
  // process (SYNCHRONIZE, PROCESS_QUERY_LIMITED_INFORMATION), its id and its image's proof.
  ProvenServiceProcess<WinServiceProcessSystem> process;
  // The binary's chains: the expected path's and the configured path's.
  HandleChain handles;
  // SERVICE_QUERY_STATUS and SERVICE_QUERY_CONFIG, for the later re-checks.
  common::win::ServiceHandle service;
};

// Reads the service's configuration and status and proves them against the binary paths.
common::IoResult<ServiceIdentity> inspect_installed_service(ServiceBinaryPaths paths);

// The service's process is still the one the proof saw (or the proof saw none and there is
// none): running with the same id and alive, or stopped with no process after the proven one
// ended.
common::IoResult<void> service_process_unchanged(const ServiceIdentity& identity);

// Stopped with no process, and the proven process (if any) ends within 2 seconds.
common::IoResult<void> service_process_gone(const ServiceIdentity& identity);

// QueryServiceStatusEx(SC_STATUS_PROCESS_INFO); the service type must be exactly
// SERVICE_WIN32_OWN_PROCESS.
common::IoResult<SERVICE_STATUS_PROCESS> query_service_process(SC_HANDLE service);

// The trusted open with every refusal as "service_identity_rejected".
common::IoResult<HandleChain> open_trusted_chain(std::wstring_view path);

// The text a record in `buffer` points to; it must lie wholly inside the buffer and be valid
// UTF-16.
common::IoResult<std::wstring> wide_string_in_buffer(const void* buffer, std::size_t size,
                                                     const wchar_t* text);

}  // namespace managed_v3::identity
