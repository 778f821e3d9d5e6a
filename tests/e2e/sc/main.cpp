// zelvor-sc.exe for the demo and the end-to-end tests: the commands of Windows' sc.exe that
// Wine's sc.exe lacks, in the same shape, so that a service's start type and account are changed
// and read as an administrator does on Windows:
//   zelvor-sc config <service> [start= auto|demand|disabled] [obj= <account>]
//                                 (at least one of the two; the password is left as it is)
//   zelvor-sc qc <service>        prints "START_TYPE : <number> <name>", "BINARY_PATH_NAME :
//   ..." and "SERVICE_START_NAME : ..."
// Exit code 0, or the Windows error of the failed call.

#include <windows.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "common/win/handles.h"
#include "tests/common/win/wide_args.h"

namespace {

using common::win::ServiceHandle;

constexpr const char* kUsage =
    "usage: zelvor-sc config <service> [start= auto|demand|disabled] [obj= <account>]"
    " | qc <service>\n";

int failed(const char* call) {
  const DWORD code = ::GetLastError();
  std::printf("[SC] %s FAILED %lu\n", call, code);
  return static_cast<int>(code);
}

int usage() {
  std::printf("%s", kUsage);
  return ERROR_INVALID_PARAMETER;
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

std::optional<DWORD> start_type_of(const std::wstring& value) {
  if (value == L"auto") return SERVICE_AUTO_START;
  if (value == L"demand") return SERVICE_DEMAND_START;
  if (value == L"disabled") return SERVICE_DISABLED;
  return std::nullopt;
}

// The options after the service name come as pairs, "start= auto obj= LocalSystem", each option
// at most once; everything not named stays as it is (SERVICE_NO_CHANGE, a null text).
int config(SC_HANDLE manager, int argc, wchar_t** argv) {
  std::optional<DWORD> start_type;
  std::optional<std::wstring> account;
  for (int i = 3; i < argc; i += 2) {
    if (i + 1 == argc) return usage();
    const std::wstring option = argv[i];
    if (option == L"start=" && !start_type) {
      start_type = start_type_of(argv[i + 1]);
      if (!start_type) return usage();
    } else if (option == L"obj=" && !account) {
      account = argv[i + 1];
    } else {
      return usage();
    }
  }
  if (!start_type && !account) return usage();
  ServiceHandle service(::OpenServiceW(manager, argv[2], SERVICE_CHANGE_CONFIG));
  if (!service) return failed("OpenService");
  if (!::ChangeServiceConfigW(service.get(), SERVICE_NO_CHANGE,
                              start_type.value_or(SERVICE_NO_CHANGE), SERVICE_NO_CHANGE, nullptr,
                              nullptr, nullptr, nullptr, account ? account->c_str() : nullptr,
                              nullptr, nullptr)) {
    return failed("ChangeServiceConfig");
  }
  std::printf("[SC] ChangeServiceConfig SUCCESS\n");
  return 0;
}

int query_config(SC_HANDLE manager, const wchar_t* name) {
  ServiceHandle service(::OpenServiceW(manager, name, SERVICE_QUERY_CONFIG));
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

int run(int argc, wchar_t** argv) {
  if (argc < 3) return usage();
  const std::wstring command = argv[1];
  if (command != L"config" && !(command == L"qc" && argc == 3)) return usage();
  ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return failed("OpenSCManager");
  if (command == L"config") return config(manager.get(), argc, argv);
  return query_config(manager.get(), argv[2]);
}

}  // namespace

int main() {
  return run_with_wide_args(run);
}
