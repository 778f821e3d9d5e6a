#pragma once
// Opens a path for trust: the drive root, every folder and the named entry, each without
// following reparse points, each owned by LocalSystem, Administrators or TrustedInstaller and
// writable by nobody else. Blocking; keeps no state between calls.

#include <string_view>

#include "common/result.h"
#include "managed_v3/identity/trust_failure.h"
#include "managed_v3/identity/win/handle_chain.h"

namespace managed_v3::identity {

// The chain of open handles in path order (root first, the entry last), or why it was refused.
common::Result<HandleChain, TrustFailure> open_trusted_path(std::wstring_view path);

}  // namespace managed_v3::identity
