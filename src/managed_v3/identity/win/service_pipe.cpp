/*
 * Opens the service's named pipe and hands it out only once its server is proven. The server id
 * the pipe reports must equal the id the service control manager reports for the running service.
 * The process opened by that id must be alive, run as LocalSystem and have been started from the
 * expected binary. Then the id checks are repeated. same_server holds that last round and also
 * serves recheck_service_pipe after each exchange. Only a failed open sets open_failed; every
 * later failure carries the check's error with open_failed false.
 */
#include "managed_v3/identity/win/service_pipe.h"

#include "common/win/text.h"
#include "managed_v3/identity/rejection.h"
#include "managed_v3/identity/win/process_checks.h"
#include "managed_v3/identity/win/process_image.h"
#include "managed_v3/identity/win/service_identity.h"

namespace managed_v3::identity {
namespace {

constexpr DWORD kPipeAccess =
    FILE_READ_DATA | FILE_WRITE_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE;  // 0x00100083
constexpr DWORD kPipeShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The server may learn who the installer is but cannot act as it.
constexpr DWORD kPipeFlags =
    FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;  // 0x40110000

// Marks the error as a failed check rather than a failed open, so callers can tell the two apart.
common::Failure<ServicePipeFailure> check_failed(common::IoError error) {
  return common::fail(ServicePipeFailure{false, std::move(error)});
}

// The server's process id as the pipe reports it; 0 when the call fails.
DWORD server_pid(HANDLE pipe) {
  ULONG pid = 0;
  // Returning 0 can never match, because running_service_pid refuses a service whose process id is
  // 0.
  if (!::GetNamedPipeServerProcessId(pipe, &pid)) return 0;
  return pid;
}

// The pipe's server is the running service's process, that process still runs.
common::IoResult<void> same_server(HANDLE pipe, HANDLE process, DWORD process_id) {
  // The held handle's process must still run, so that the id comparisons that follow concern the
  // process that was proven.
  if (!is_running(process)) return common::fail(identity_rejected());
  if (server_pid(pipe) != process_id) return common::fail(identity_rejected());
  auto service_pid = running_service_pid();
  if (!service_pid) return common::fail(std::move(service_pid).error());
  if (*service_pid != process_id) return common::fail(identity_rejected());
  return {};
}

}  // namespace

common::IoResult<DWORD> running_service_pid() {
  // Only connect and status-query rights are asked for, and every failure, including a stopped
  // service, becomes the same rejection.
  common::win::ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return common::fail(identity_rejected());
  common::win::ServiceHandle service(
      ::OpenServiceW(manager.get(), kServiceName, SERVICE_QUERY_STATUS));
  if (!service) return common::fail(identity_rejected());
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  // The fixed-size structure is the whole buffer; `needed` is not consulted.
  if (!::QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO,
                              reinterpret_cast<BYTE*>(&status), sizeof status, &needed) ||
      status.dwCurrentState != SERVICE_RUNNING || status.dwProcessId == 0) {
    return common::fail(identity_rejected());
  }
  return status.dwProcessId;
}

// The production path, which supplies the real CreateFileW.
common::Result<ServicePipe, ServicePipeFailure> connect_verified_pipe(
    std::wstring_view expected_binary_path) {
  return detail::connect_verified_pipe_with(&::CreateFileW, expected_binary_path);
}

common::Result<ServicePipe, ServicePipeFailure> detail::connect_verified_pipe_with(
    CreateFileFunction open, std::wstring_view expected_binary_path) {
  ServicePipe opened;
  // OPEN_EXISTING connects only to a server instance that already exists, and no security
  // attributes are passed.
  opened.pipe.reset(
      open(kServicePipeName, kPipeAccess, kPipeShare, nullptr, OPEN_EXISTING, kPipeFlags, nullptr));
  if (!opened.pipe) {
    // The one failure reported with open_failed true, carrying the open's system error.
    return common::fail(ServicePipeFailure{true, common::win::last_error("v3_pipe_open_failed")});
  }

  // The id comes from this pipe instance itself, so the process opened below is the one serving
  // it, not merely one with the service's name.
  const DWORD server = server_pid(opened.pipe.get());
  if (server == 0) return check_failed(identity_rejected());
  auto service_pid = running_service_pid();
  if (!service_pid) return check_failed(std::move(service_pid).error());
  if (*service_pid != server) return check_failed(identity_rejected());

  // The process can have exited between the id check and this open, so liveness is tested on the
  // new handle.
  opened.process.reset(
      ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, server));
  if (!opened.process || !is_running(opened.process.get())) {
    return check_failed(identity_rejected());
  }
  if (auto system = check_process_user_is_system(opened.process.get()); !system) {
    return check_failed(std::move(system).error());
  }
  // The returned chain is kept in the result, so the files the image proof examined stay open as
  // long as the pipe.
  auto image = verify_process_image(expected_binary_path, opened.process.get());
  if (!image) return check_failed(std::move(image).error());
  opened.image_handles = std::move(*image);

  // The second round runs after the slower process checks, so the pipe's server and the service's
  // pid still agree with the process just proven. Any early return drops `opened` and closes what
  // it holds.
  if (auto same = same_server(opened.pipe.get(), opened.process.get(), server); !same) {
    return check_failed(std::move(same).error());
  }
  opened.process_id = server;
  return opened;
}

// Takes the handles and id a ServicePipe holds and applies the same final checks as the connect.
common::IoResult<void> recheck_service_pipe(HANDLE pipe, HANDLE process, DWORD process_id) {
  return same_server(pipe, process, process_id);
}

}  // namespace managed_v3::identity
