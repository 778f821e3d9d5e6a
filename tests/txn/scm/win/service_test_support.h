#pragma once
// Shared by the installer's service tests under Wine: the installer's Win32 system, the stand-in
// service program (where its path is given), and the removal of "zelvor_service" whatever a test
// left behind.

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "common/win/handles.h"
#include "tests/common/win/host_files.h"
#include "txn/sys/win/win_system.h"

namespace test_support {

// The real verifier with room: the installer's verification budget runs on real time, and a
// loaded machine may start a service and answer its pipe slower than that. The budget's rule is
// tested with a manual clock; here a verification ends at what the service does.
class RoomyVerifier final : public txn::sys::ServiceVerifier {
 public:
  explicit RoomyVerifier(txn::sys::ServiceVerifier& real) : real_(real) {}

  common::IoResult<void> verify_started_service(const txn::sys::Path& expected_binary,
                                                Duration budget) override {
    return real_.verify_started_service(expected_binary,
                                        std::max<Duration>(budget, std::chrono::minutes(2)));
  }

 private:
  txn::sys::ServiceVerifier& real_;
};

// The installer's Win32 system, as its entry builds it, with the verifier given room.
struct RealServices {
  txn::sys::WinSystem win;
  txn::sys::System real = win.system();
  RoomyVerifier verifier{real.service_verifier};
  txn::sys::System system{real.files,           real.clock,     real.program,
                          real.services,        verifier,       real.registry,
                          real.restart_manager, real.processes, real.children};
  txn::sys::ServiceControl& services = system.services;
  txn::sys::Clock& clock = system.clock;
};

#if defined(ZELVOR_STAND_IN_SERVICE)
// The stand-in service program with its arguments, as a stored binary path.
inline std::u16string stand_in_command(const std::wstring& arguments = L"") {
  const std::wstring path = host_path(ZELVOR_STAND_IN_SERVICE);
  std::wstring command = L"\"" + path + L"\"";
  if (!arguments.empty()) command += L" " + arguments;
  return std::u16string(command.begin(), command.end());
}

inline std::u16string stand_in_path() {
  const std::wstring path = host_path(ZELVOR_STAND_IN_SERVICE);
  return std::u16string(path.begin(), path.end());
}
#endif

inline SERVICE_STATUS_PROCESS service_status(SC_HANDLE service) {
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  ::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                         sizeof status, &needed);
  return status;
}

// Stops and deletes "zelvor_service" if it exists, waiting until it is gone (bounded); true when
// it is. A deleted service stays while anything still holds it (its process on the way out, say),
// and the next test could not create it again.
inline bool remove_service() {
  common::win::ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) return false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  {
    common::win::ServiceHandle service(
        ::OpenServiceW(manager.get(), L"zelvor_service", SERVICE_ALL_ACCESS));
    if (!service) return ::GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST;
    SERVICE_STATUS ignored{};
    ::ControlService(service.get(), SERVICE_CONTROL_STOP, &ignored);
    while (service_status(service.get()).dwCurrentState != SERVICE_STOPPED &&
           std::chrono::steady_clock::now() < end) {
      ::Sleep(20);
    }
    ::DeleteService(service.get());
  }
  for (;;) {
    common::win::ServiceHandle again(
        ::OpenServiceW(manager.get(), L"zelvor_service", SERVICE_QUERY_STATUS));
    if (!again && ::GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    ::Sleep(20);
  }
}

// Removes "zelvor_service" before and after a test.
class ServiceCleanup {
 public:
  ServiceCleanup() { remove_service(); }
  ~ServiceCleanup() { remove_service(); }
  ServiceCleanup(const ServiceCleanup&) = delete;
  ServiceCleanup& operator=(const ServiceCleanup&) = delete;
};

}  // namespace test_support
