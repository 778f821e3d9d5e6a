// zelvor-sc.exe for the demo: the two commands of Windows' sc.exe that Wine's sc.exe lacks, in
// the same shape, so that the demo changes and reads a service's start type as an administrator
// does on Windows:
//   zelvor-sc config <service> start= auto|demand|disabled
//   zelvor-sc qc <service>        prints "START_TYPE : <number> <name>" and "BINARY_PATH_NAME :
//   ..."
// Exit code 0, or the Windows error of the failed call.

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/win/handles.h"
#include "tests/common/win/wide_args.h"

namespace {

using common::win::ServiceHandle;

int failed(const char* call) {
  const DWORD code = ::GetLastError();
  std::printf("[SC] %s FAILED %lu\n", call, code);
  return static_cast<int>(code);
}

const char* start_type_name(DWORD type) {
  switch (type) {
    case SERVICE_AUTO_START:
      return "AUTO_START";
    case SERVICE_DEMAND_START:
      return "DEMAND_START";
    case SERVICE_DISABLED:
      return "DISABLED";
    case SERVICE_BOOT_START:
      return "BOOT_START";
    case SERVICE_SYSTEM_START:
      return "SYSTEM_START";
    default:
      return "UNKNOWN";
  }
}

int run(int argc, wchar_t** argv) {
  if (argc < 3) {
    std::printf("usage: zelvor-sc config <service> start= auto|demand|disabled | qc <service>\n");
    return ERROR_INVALID_PARAMETER;
  }
  const std::wstring command = argv[1];
  ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return failed("OpenSCManager");
  if (command == L"config" && argc == 5 && std::wstring(argv[3]) == L"start=") {
    const std::wstring value = argv[4];
    const DWORD type = value == L"auto"       ? SERVICE_AUTO_START
                       : value == L"demand"   ? SERVICE_DEMAND_START
                       : value == L"disabled" ? SERVICE_DISABLED
                                              : ~0u;
    if (type == ~0u) return ERROR_INVALID_PARAMETER;
    ServiceHandle service(::OpenServiceW(manager.get(), argv[2], SERVICE_CHANGE_CONFIG));
    if (!service) return failed("OpenService");
    if (!::ChangeServiceConfigW(service.get(), SERVICE_NO_CHANGE, type, SERVICE_NO_CHANGE, nullptr,
                                nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)) {
      return failed("ChangeServiceConfig");
    }
    std::printf("[SC] ChangeServiceConfig SUCCESS\n");
    return 0;
  }
  if (command == L"qc" && argc == 3) {
    ServiceHandle service(::OpenServiceW(manager.get(), argv[2], SERVICE_QUERY_CONFIG));
    if (!service) return failed("OpenService");
    std::vector<std::uint64_t> buffer(1024);
    DWORD needed = 0;
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (!::QueryServiceConfigW(service.get(), config, buffer.size() * 8, &needed)) {
      return failed("QueryServiceConfig");
    }
    std::printf("START_TYPE : %lu %s\n", config->dwStartType, start_type_name(config->dwStartType));
    std::printf("BINARY_PATH_NAME : %ls\n", config->lpBinaryPathName);
    std::printf("SERVICE_START_NAME : %ls\n", config->lpServiceStartName);
    return 0;
  }
  std::printf("usage: zelvor-sc config <service> start= auto|demand|disabled | qc <service>\n");
  return ERROR_INVALID_PARAMETER;
}

}  // namespace

int main() {
  return run_with_wide_args(run);
}
