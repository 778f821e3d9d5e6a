#pragma once
// The service's private store: the folder under the install root in which every prepared
// generation gets a folder of its own, and the paths of the files a generation is made from.
// Built once at start-up and then shared read-only.

#include <memory>
#include <string>

#include "managed_v3/private_store/integrity.h"
#include "managed_v3/private_store/win/security.h"

namespace managed_v3::private_store {

struct ServiceStore {
  std::wstring store_folder;
  // Where the data files are read from: the service executable's folder.
  std::wstring resources_folder;
  std::wstring core_executable;
  // The digests and caps the core executable and the data files are verified against.
  IntegrityList integrity;
  // The service executable's chain, then the store folder's chain, open while the store lives.
  HeldHandles held;
};

// Opens the store for the service executable at `executable_path`: the executable through the
// trusted walk, its folder as the resources folder, that folder's parent as the install root, and
// the private store folder under it (created when missing). Any failure is unsafe_storage.
StoreResult<std::shared_ptr<const ServiceStore>> open_private_store(
    const std::wstring& executable_path, IntegrityList integrity);

}  // namespace managed_v3::private_store
