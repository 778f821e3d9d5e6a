#pragma once
// Checks on a process that both programs make: is it still running, what is its image path, is
// its user LocalSystem. Every refusal is "service_identity_rejected".

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/io_error.h"
#include "managed_v3/identity/win/live_process.h"

namespace managed_v3::identity {

// A 0 ms wait times out: the process has not ended.
bool is_running(HANDLE process);

// OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, no inheritance) of a process that
// still runs.
common::IoResult<ProcessReference> open_live_process(DWORD process_id);

// QueryFullProcessImageNameW (Win32 path form) into a buffer of 32,768 units.
common::IoResult<std::wstring> process_image_path(HANDLE process);

// The user SID of an open token, from GetTokenInformation(TokenUser) read into a zero-filled,
// 8-byte aligned buffer of the size the system reports (16 to 65,536 bytes).
class TokenUserRecord {
 public:
  static common::IoResult<TokenUserRecord> read(HANDLE token);
  PSID sid() const;

 private:
  std::vector<std::uint64_t> words_;
};

// The SID is LocalSystem's (S-1-5-18).
bool is_local_system(PSID sid);

// The process token's user is LocalSystem. The token is opened for TOKEN_QUERY and closed on
// every path.
common::IoResult<void> check_process_user_is_system(HANDLE process);

}  // namespace managed_v3::identity
