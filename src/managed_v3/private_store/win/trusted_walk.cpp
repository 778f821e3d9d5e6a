/*
 * Wraps the identity layer's trusted-path walk for the store. A failed walk and an empty chain
 * both become UnsafeStorage.
 */
#include "managed_v3/private_store/win/trusted_walk.h"

#include "managed_v3/identity/win/trusted_path.h"

namespace managed_v3::private_store {

StoreResult<HeldHandles> open_trusted(const std::wstring& path) {
  auto chain = identity::open_trusted_path(path);
  if (!chain || chain->empty()) return common::fail(ErrorCode::UnsafeStorage);
  return std::move(chain).value();
}

}  // namespace managed_v3::private_store
