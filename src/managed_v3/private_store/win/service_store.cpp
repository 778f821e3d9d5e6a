/*
 * Builds the private store from the executable path. It first walks the executable through the
 * trusted path, then takes the install root two levels up, then creates the store folder under
 * that root or checks the existing one as private. The handles from both walks are kept in the
 * store, so the checked paths stay open while it lives. Any failure returns an error and no store.
 */
#include "managed_v3/private_store/win/service_store.h"

#include "managed_v3/private_store/store_layout.h"
#include "managed_v3/private_store/win/store_files.h"
#include "managed_v3/private_store/win/trusted_walk.h"

namespace managed_v3::private_store {

StoreResult<std::shared_ptr<const ServiceStore>> open_private_store(
    const std::wstring& executable_path, IntegrityList integrity) {
  // The executable is walked first, so its chain is held before any path derived from it is used.
  auto executable_chain = open_trusted(executable_path);
  if (!executable_chain) return common::fail(ErrorCode::UnsafeStorage);
  const auto resources_folder = parent_path(executable_path);
  const auto install_root = resources_folder ? parent_path(*resources_folder) : std::nullopt;
  if (!install_root) return common::fail(ErrorCode::UnsafeStorage);

  auto store = std::make_shared<ServiceStore>();
  store->store_folder = join_path(*install_root, kStoreFolderName);
  auto store_chain = create_private_dir(store->store_folder);
  // create_private_dir reports only UnsafeStorage, so passing its error on keeps this function's
  // single failure code.
  if (!store_chain) return common::fail(store_chain.error());
  store->resources_folder = *resources_folder;
  store->core_executable = join_path(*install_root, kCoreExecutableName);
  store->integrity = std::move(integrity);
  store->held = std::move(executable_chain).value();
  // The executable's handles come first in held, followed by the store folder's handles.
  store->held.append(std::move(store_chain).value());
  return std::shared_ptr<const ServiceStore>(std::move(store));
}

}  // namespace managed_v3::private_store
