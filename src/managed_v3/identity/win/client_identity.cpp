/*
 * Identifies the process at the other end of a connected pipe. It takes the client's process id,
 * opens the process and records its creation time, token user SID and session in ClientFacts. It
 * then asks for the expected executable's path and has verify_process_image prove that the process
 * runs that file, through a chain of open handles. The process handle, the facts and that chain go
 * into one immutable ClientIdentity shared by reference count. Refusals on the client's side are
 * identity_rejected; errors from the expected-path source and from the image check are passed up
 * unchanged.
 */
#include "managed_v3/identity/win/client_identity.h"

#include <vector>

#include "common/win/text.h"
#include "managed_v3/identity/rejection.h"
#include "managed_v3/identity/trusted_path_rules.h"
#include "managed_v3/identity/win/process_checks.h"
#include "managed_v3/identity/win/process_image.h"

namespace managed_v3::identity {
namespace {

constexpr DWORD kClientProcessAccess =
    SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION;  // 0x00101000
// The module path buffer grows up to this many units; a path that still fills it is refused.
constexpr DWORD kModulePathLimit = 32768;

common::Failure<common::IoError> rejected() {
  return common::fail(identity_rejected());
}

// The token user's SID, copied into a buffer of exactly its length.
common::IoResult<std::vector<std::uint8_t>> token_user_sid(HANDLE token) {
  auto user = TokenUserRecord::read(token);
  if (!user) return common::fail(std::move(user).error());
  const DWORD length = ::GetLengthSid(user->sid());
  // The length is checked before the copy is allocated, so the vector is sized only from an
  // accepted length.
  if (!client_sid_length_acceptable(length)) return rejected();
  std::vector<std::uint8_t> copy(length, 0);
  if (!::CopySid(length, copy.data(), user->sid())) return rejected();
  return copy;
}

common::IoResult<DWORD> token_session(HANDLE token) {
  DWORD session = 0;
  DWORD written = 0;
  // TokenSessionId is a single DWORD, so one call into the local variable is enough and no size
  // probe is needed.
  if (!::GetTokenInformation(token, TokenSessionId, &session, sizeof session, &written)) {
    return rejected();
  }
  return session;
}

}  // namespace

bool ClientIdentity::is_alive() const {
  // A null process handle counts as not alive without any wait.
  return process_ && is_running(process_.get());
}

common::IoResult<std::wstring> expected_client_path() {
  std::vector<wchar_t> buffer(MAX_PATH);
  DWORD length = 0;
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    // GetModuleFileNameW returns the buffer size when it truncates, so a length below the size
    // means the whole path fit. Example: a 300-unit path returns 260 into the 260-unit MAX_PATH
    // buffer, the buffer grows to 520, and the next call returns 300 and breaks.
    length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return common::fail(common::win::last_error("current_exe"));
    if (length < buffer.size()) break;
    // Once the buffer is at kModulePathLimit and the path still fills it, the path is refused
    // instead of growing further.
    if (buffer.size() >= kModulePathLimit) {
      return common::fail(common::win::os_error("current_exe", ERROR_INSUFFICIENT_BUFFER));
    }
    buffer.resize(buffer.size() * 2 > kModulePathLimit ? kModulePathLimit : buffer.size() * 2);
  }
  // Converted unit for unit, since wchar_t and char16_t both hold UTF-16 units here.
  const std::u16string own(buffer.data(), buffer.data() + length);
  const auto client = client_path_for_service_path(own);
  // A path without the folder that the rule needs is a rejection, not a system error.
  if (!client) return rejected();
  return std::wstring(client->begin(), client->end());
}

common::IoResult<ClientIdentityRef> identify_pipe_client(HANDLE pipe) {
  // The real lookup is handed over as a callback, so expected_client_path runs only after the
  // client's facts are gathered.
  return identify_pipe_client(pipe, [] { return expected_client_path(); });
}

common::IoResult<ClientIdentityRef> identify_pipe_client(
    HANDLE pipe, const std::function<common::IoResult<std::wstring>()>& expected_path) {
  ClientFacts facts;
  ULONG process_id = 0;
  // A process id of 0 is refused even when the call itself succeeds.
  if (!::GetNamedPipeClientProcessId(pipe, &process_id) || process_id == 0) return rejected();
  facts.process_id = process_id;

  common::win::UniqueHandle process(::OpenProcess(kClientProcessAccess, FALSE, process_id));
  // A process that has already ended is refused before any facts are read.
  if (!process || !is_running(process.get())) return rejected();

  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetProcessTimes(process.get(), &created, &exited, &kernel, &user)) return rejected();
  // The two FILETIME halves are joined into one 64-bit count. Together with the process id, it
  // tells this process apart from a later one that reuses the id.
  facts.creation_time = std::uint64_t{created.dwHighDateTime} << 32 | created.dwLowDateTime;

  {
    // The token lives only in this block and is closed before the image check starts.
    common::win::UniqueHandle token;
    if (!::OpenProcessToken(process.get(), TOKEN_QUERY, token.put())) return rejected();
    auto sid = token_user_sid(token.get());
    if (!sid) return common::fail(std::move(sid).error());
    facts.user_sid = std::move(*sid);
    auto session = token_session(token.get());
    if (!session) return common::fail(std::move(session).error());
    facts.session_id = *session;
  }

  // A program path that cannot be read is reported as it is, not as a rejection.
  auto expected = expected_path();
  if (!expected) return common::fail(std::move(expected).error());
  // The returned handle chain pins the image file and is kept in the identity for the identity's
  // whole life.
  auto image_handles = verify_process_image(*expected, process.get());
  if (!image_handles) return common::fail(std::move(image_handles).error());

  // A client that ended while it was being identified is no client.
  if (!is_running(process.get())) return rejected();
  // The process handle, the facts and the image handles are moved into one const object that is
  // shared by reference.
  return std::make_shared<const ClientIdentity>(std::move(process), std::move(facts),
                                                std::move(*image_handles));
}

}  // namespace managed_v3::identity
