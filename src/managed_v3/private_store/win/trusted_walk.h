#pragma once
// The store's use of the trusted-path walk: the chain of handles on success; every trust failure
// becomes unsafe_storage (the failure value itself is not kept).

#include <string>

#include "managed_v3/private_store/win/security.h"

namespace managed_v3::private_store {

StoreResult<HeldHandles> open_trusted(const std::wstring& path);

}  // namespace managed_v3::private_store
