#pragma once
// The service control manager as the installer's portable code reaches it: one method per
// service-manager call, with the access masks and numbers passed through unchanged, so that the
// code above (txn::scm, txn::verify) states what each call asks for and the fake
// (tests/txn/fake) answers with the same codes. Every failure of a call is its Windows error
// (txn::sys::win32_error). The Win32 implementation (win/win_service_control.h) checks the
// buffers the system fills and hands back decoded records; the texts in them are UTF-16 as the
// service manager keeps them, not yet checked.
//
// The proof that the installed service is the install's own is a chain of Win32 checks with no
// decision of its own: it is offered here as a whole (prove_installed_service).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/io_error.h"
#include "txn/sys/file_system.h"
#include "txn/sys/owned_handle.h"

namespace txn::sys {

// Service manager access (OpenSCManagerW).
inline constexpr std::uint32_t kScManagerConnect = 0x0001;
inline constexpr std::uint32_t kScManagerCreateService = 0x0002;
// Service access (OpenServiceW, CreateServiceW); DELETE is kDelete.
inline constexpr std::uint32_t kServiceQueryConfig = 0x0001;
inline constexpr std::uint32_t kServiceChangeConfig = 0x0002;
inline constexpr std::uint32_t kServiceQueryStatus = 0x0004;
inline constexpr std::uint32_t kServiceStart = 0x0010;
inline constexpr std::uint32_t kServiceStop = 0x0020;

inline constexpr std::uint32_t kServiceWin32OwnProcess = 0x10;
inline constexpr std::uint32_t kServiceDisabled = 4;
// ChangeServiceConfigW: keep the current value.
inline constexpr std::uint32_t kServiceNoChange = 0xFFFFFFFF;

// Current states of SERVICE_STATUS_PROCESS.
inline constexpr std::uint32_t kServiceStopped = 1;
inline constexpr std::uint32_t kServiceStartPending = 2;
inline constexpr std::uint32_t kServiceStopPending = 3;
inline constexpr std::uint32_t kServiceRunning = 4;
inline constexpr std::uint32_t kServiceContinuePending = 5;
inline constexpr std::uint32_t kServicePausePending = 6;
inline constexpr std::uint32_t kServicePaused = 7;

class ServiceControl;

// A service manager or service handle, owned: dropping it closes the handle.
using ServiceHandle = OwnedHandle<ServiceControl>;

// QUERY_SERVICE_CONFIGW, its texts taken out of the buffer.
struct ServiceConfigRecord {
  std::uint32_t service_type = 0;
  std::uint32_t start_type = 0;
  std::uint32_t error_control = 0;
  std::u16string binary_path;  // empty when the record has none
  // The double-NUL-terminated list split into its entries; a load-order group keeps its "+".
  std::vector<std::u16string> dependencies;
  std::optional<std::u16string> account;  // none when the record names no account
  std::u16string display_name;

  friend bool operator==(const ServiceConfigRecord&, const ServiceConfigRecord&) = default;
};

// SERVICE_STATUS_PROCESS.
struct ServiceStatusRecord {
  std::uint32_t service_type = 0;
  std::uint32_t current_state = 0;
  std::uint32_t controls_accepted = 0;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t service_specific_exit_code = 0;
  std::uint32_t check_point = 0;
  std::uint32_t wait_hint = 0;
  std::uint32_t process_id = 0;
  std::uint32_t service_flags = 0;
};

// CreateServiceW's arguments after the manager and the name; no load-order group, no tag, no
// password.
struct ServiceCreation {
  std::u16string display_name;
  std::uint32_t access = 0;
  std::uint32_t service_type = kServiceWin32OwnProcess;
  std::uint32_t start_type = 0;
  std::uint32_t error_control = 0;
  std::u16string binary_path;
  std::vector<std::u16string> dependencies;  // a "+" first marks a group
  std::u16string account;
};

// ChangeServiceConfigW's arguments: kServiceNoChange for a number and none for a text or the
// dependency list leave that value as it is. No load-order group, no tag, no password.
struct ServiceConfigChange {
  std::uint32_t service_type = kServiceNoChange;
  std::uint32_t start_type = kServiceNoChange;
  std::uint32_t error_control = kServiceNoChange;
  std::optional<std::u16string> binary_path;
  std::optional<std::vector<std::u16string>> dependencies;
  std::optional<std::u16string> account;
  std::optional<std::u16string> display_name;
};

// The installed service proven to be the install's own, holding open what the proof examined
// (the binary's folders and file, the service's process, a service handle) until dropped.
class ServiceProof {
 public:
  virtual ~ServiceProof() = default;
  // The service's process is the one the proof saw (or both the proof and now show none).
  // Fails with "service_identity_rejected".
  virtual common::IoResult<void> process_unchanged() = 0;
  // The service is stopped without a process, and a process the proof saw has ended within
  // 2 seconds. Fails with "service_identity_rejected".
  virtual common::IoResult<void> process_gone() = 0;
};

class ServiceControl {
 public:
  virtual ~ServiceControl() = default;

  // OpenSCManagerW(local machine, default database, access).
  virtual common::IoResult<ServiceHandle> open_manager(std::uint32_t access) = 0;
  // OpenServiceW; a service that does not exist fails with kErrorServiceDoesNotExist.
  virtual common::IoResult<ServiceHandle> open_service(const ServiceHandle& manager,
                                                       const std::u16string& name,
                                                       std::uint32_t access) = 0;
  // CreateServiceW.
  virtual common::IoResult<ServiceHandle> create_service(const ServiceHandle& manager,
                                                         const std::u16string& name,
                                                         const ServiceCreation& creation) = 0;

  // QueryServiceConfigW into an 8 KiB buffer (a larger record fails with the call's error).
  virtual common::IoResult<ServiceConfigRecord> query_config(const ServiceHandle& service) = 0;
  // QueryServiceConfig2W(SERVICE_CONFIG_DESCRIPTION): the text as stored, none for a null
  // pointer. A size of 0 or above 64 KiB fails with the call's error; a pointer outside the
  // buffer fails with "invalid SCM description", a text without its NUL with "unterminated SCM
  // description" (both invalid data).
  virtual common::IoResult<std::optional<std::u16string>> query_description(
      const ServiceHandle& service) = 0;
  // QueryServiceStatusEx(SC_STATUS_PROCESS_INFO).
  virtual common::IoResult<ServiceStatusRecord> query_status(const ServiceHandle& service) = 0;

  // ChangeServiceConfigW.
  virtual common::IoResult<void> change_config(const ServiceHandle& service,
                                               const ServiceConfigChange& change) = 0;
  // ChangeServiceConfig2W(SERVICE_CONFIG_DESCRIPTION); the empty text clears the description.
  virtual common::IoResult<void> change_description(const ServiceHandle& service,
                                                    const std::u16string& description) = 0;
  // StartServiceW without arguments.
  virtual common::IoResult<void> start(const ServiceHandle& service) = 0;
  // ControlService(SERVICE_CONTROL_STOP).
  virtual common::IoResult<void> control_stop(const ServiceHandle& service) = 0;
  // DeleteService.
  virtual common::IoResult<void> delete_service(const ServiceHandle& service) = 0;

  // Proves that "zelvor_service" is the install's own, from the binary path it is configured
  // with (quotes removed): the binary is named "zelvor-service.exe" and lies below a folder
  // that has a parent ("unsafe_installation", kind other), the path and every folder above it
  // are trusted, and the service is an own-process LocalSystem service whose binary is that
  // file and whose process, if any, runs as LocalSystem from it ("service_identity_rejected").
  virtual common::IoResult<std::unique_ptr<ServiceProof>> prove_installed_service(
      const Path& binary_path) = 0;

 protected:
  friend class OwnedHandle<ServiceControl>;
  virtual void close(std::uintptr_t value) = 0;
};

}  // namespace txn::sys
