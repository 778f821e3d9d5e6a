#pragma once
// The system side of the installed service's process decisions (service_process.h): the status
// read through an open service handle, the process opened by id, its LocalSystem and image
// checks as one call, and the waits on it.

#include <windows.h>

#include <cstdint>
#include <string_view>

#include "common/io_error.h"
#include "common/win/handles.h"
#include "managed_v3/identity/service_process.h"
#include "managed_v3/identity/win/handle_chain.h"

namespace managed_v3::identity {

struct WinServiceProcessSystem {
  using Process = common::win::UniqueHandle;
  // The process image's proof: the expected binary's chain and the open image file.
  using Evidence = HandleChain;

  // SERVICE_QUERY_STATUS at the least; not owned.
  SC_HANDLE service = nullptr;
  // The binary the process must have been started from (needed by prove_process only).
  std::wstring_view expected_binary;

  // query_service_process: QueryServiceStatusEx, the type exactly own-process.
  common::IoResult<ServiceStatusFacts> query_status();
  common::IoResult<Process> open_live_process(std::uint32_t process_id);
  // The token's user is LocalSystem and the image is the expected binary.
  common::IoResult<Evidence> prove_process(const Process& process);
  bool is_running(const Process& process);
  // WaitForSingleObject returns WAIT_OBJECT_0 within the time.
  bool ends_within(const Process& process, std::uint32_t milliseconds);
};

}  // namespace managed_v3::identity
