/*
 * Widens each code unit of the path unchanged into UTF-16 and runs the shared trusted walk with
 * the Windows system, wrapping the handles it returns in a HandleChain.
 */
#include "managed_v3/identity/win/trusted_path.h"

#include <string>

#include "managed_v3/identity/trusted_walk.h"
#include "managed_v3/identity/win/trusted_walk_system.h"

namespace managed_v3::identity {

common::Result<HandleChain, TrustFailure> open_trusted_path(std::wstring_view path) {
  const std::u16string units(path.begin(), path.end());
  WinTrustedWalkSystem system;
  auto chain = walk_trusted_path(system, units);
  if (!chain) return common::fail(chain.error());
  return HandleChain(std::move(*chain));
}

}  // namespace managed_v3::identity
