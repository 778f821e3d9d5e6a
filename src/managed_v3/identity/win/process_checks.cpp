/*
 * Process checks shared by both programs: liveness by a zero wait, the image path, and the token's
 * user. TokenUserRecord::read sizes, fills and validates an aligned TOKEN_USER buffer.
 * check_process_user_is_system opens the token, reads it through TokenUserRecord and compares the
 * user SID. Refusals are identity_rejected.
 */
#include "managed_v3/identity/win/process_checks.h"

#include <sddl.h>

#include <vector>

#include "common/win/handles.h"
#include "common/win/wine_test_profile.h"
#include "managed_v3/identity/client_facts.h"
#include "managed_v3/identity/rejection.h"

namespace managed_v3::identity {
namespace {

constexpr DWORD kLiveProcessAccess = SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION;  // 0x101000
constexpr DWORD kImageBufferUnits = 32768;

common::Failure<common::IoError> rejected() {
  return common::fail(identity_rejected());
}

}  // namespace

bool is_running(HANDLE process) {
  // A failed wait, for example on a bad handle, returns WAIT_FAILED rather than WAIT_TIMEOUT, so
  // it counts as not running.
  return ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
}

common::IoResult<ProcessReference> open_live_process(DWORD process_id) {
  common::win::UniqueHandle process(::OpenProcess(kLiveProcessAccess, FALSE, process_id));
  // On refusal the handle closes as process goes out of scope.
  if (!process || !is_running(process.get())) return rejected();
  return ProcessReference{std::move(process), process_id};
}

common::IoResult<std::wstring> process_image_path(HANDLE process) {
  std::vector<wchar_t> buffer(kImageBufferUnits, L'\0');
  DWORD length = kImageBufferUnits;
  // length is in and out: the capacity going in, and the units written without the terminator
  // coming out.
  if (!::QueryFullProcessImageNameW(process, 0, buffer.data(), &length) ||
      length > kImageBufferUnits) {
    return rejected();
  }
  return std::wstring(buffer.data(), length);
}

common::IoResult<TokenUserRecord> TokenUserRecord::read(HANDLE token) {
  DWORD needed = 0;
  ::GetTokenInformation(token, ::TokenUser, nullptr, 0, &needed);
  // The first call only reports the size, so its result is ignored. needed is then bounded before
  // anything is allocated, so a zero or oversized report is refused.
  if (!token_user_size_acceptable(needed)) return rejected();
  TokenUserRecord user;
  // Whole 8-byte words keep TOKEN_USER aligned.
  user.words_.assign(rounded_up_to_8(needed) / 8, 0);
  DWORD written = 0;
  if (!::GetTokenInformation(token, ::TokenUser, user.words_.data(),
                             static_cast<DWORD>(user.words_.size() * 8), &written)) {
    return rejected();
  }
  // TOKEN_USER's Sid points into words_. Moving the vector keeps its heap buffer, so sid() on the
  // returned record still reads valid bytes.
  const PSID sid = user.sid();
  if (sid == nullptr || !::IsValidSid(sid)) return rejected();
  return user;
}

PSID TokenUserRecord::sid() const {
  // Empty only in a record that read never filled.
  return words_.empty() ? nullptr : reinterpret_cast<const TOKEN_USER*>(words_.data())->User.Sid;
}

bool is_local_system(PSID sid) {
  // LocalMemory frees the converted SID on return, and a failed conversion yields false.
  common::win::LocalMemory<void> local_system;
  return ::ConvertStringSidToSidW(L"S-1-5-18", local_system.put()) &&
         ::EqualSid(sid, local_system.get());
}

common::IoResult<void> check_process_user_is_system(HANDLE process) {
  common::win::UniqueHandle token;
  if (!::OpenProcessToken(process, TOKEN_QUERY, token.put())) return rejected();
  auto user = TokenUserRecord::read(token.get());
  // The token is closed before the read's result is checked, so it is closed on both paths.
  token.reset();
  if (!user) return common::fail(std::move(user).error());
  if (is_local_system(user->sid()) ||
      common::win::wine_test_profile::stands_in_for_local_system(user->sid())) {
    return {};
  }
  return rejected();
}

}  // namespace managed_v3::identity
