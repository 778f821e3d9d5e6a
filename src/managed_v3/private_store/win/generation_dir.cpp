/*
 * Builds one generation folder and owns it for the life of a GenerationDir. prepare_generation
 * creates the private folder, verifies the core executable, verifies and copies each data file,
 * picks a controller port and secret, and writes the rendered configuration. The handle of every
 * path it touches is appended to held_ in that order. Ownership of the folder follows
 * owns_folder_, which moves with the object, so exactly one GenerationDir cleans up through
 * release().
 */
#include "managed_v3/private_store/win/generation_dir.h"

#include <utility>

#include "managed_v3/controller/win/system_random.h"
#include "managed_v3/policy/core_config.h"
#include "managed_v3/private_store/store_layout.h"
#include "managed_v3/private_store/win/loopback_port.h"
#include "managed_v3/private_store/win/store_files.h"

namespace managed_v3::private_store {

using common::fail;

GenerationDir::GenerationDir(ManagedRuntimeSpec spec, std::wstring folder, std::wstring config_path,
                             std::wstring core_executable, HeldHandles folder_chain)
    : spec_(std::move(spec)),
      folder_(std::move(folder)),
      config_path_(std::move(config_path)),
      core_executable_(std::move(core_executable)),
      held_(std::move(folder_chain)),
      owns_folder_(true) {}

GenerationDir::GenerationDir(GenerationDir&& other) noexcept
    : spec_(std::move(other.spec_)),
      folder_(std::move(other.folder_)),
      config_path_(std::move(other.config_path_)),
      core_executable_(std::move(other.core_executable_)),
      secret_(std::move(other.secret_)),
      controller_port_(other.controller_port_),
      held_(std::move(other.held_)),
      owns_folder_(std::exchange(other.owns_folder_, false)) {}

GenerationDir& GenerationDir::operator=(GenerationDir&& other) noexcept {
  if (this != &other) {
    // The folder this object owned is removed before another one's is taken over.
    release();
    spec_ = std::move(other.spec_);
    folder_ = std::move(other.folder_);
    config_path_ = std::move(other.config_path_);
    core_executable_ = std::move(other.core_executable_);
    secret_ = std::move(other.secret_);
    controller_port_ = other.controller_port_;
    held_ = std::move(other.held_);
    owns_folder_ = std::exchange(other.owns_folder_, false);
  }
  return *this;
}

GenerationDir::~GenerationDir() {
  release();
}

void GenerationDir::release() noexcept {
  // Clearing the flag first makes release run at most once, whether it comes from the destructor
  // or from a move assignment.
  if (!std::exchange(owns_folder_, false)) return;
  // The held handles are closed before the deletes, so none of this object's handles is still open
  // on the files and folder being removed.
  held_ = HeldHandles();
  for (std::wstring_view name : kGenerationFileNames) {
    ::DeleteFileW(join_path(folder_, name).c_str());
  }
  ::RemoveDirectoryW(folder_.c_str());
}

StoreResult<GenerationDir> prepare_generation(const ServiceStore& store,
                                              const ManagedRuntimeSpec& spec,
                                              std::uint64_t generation,
                                              controller::RandomSource& random) {
  const auto folder_random = controller::random_hex(random);
  // No folder exists yet, so nothing needs cleaning up.
  if (!folder_random) return fail(ErrorCode::Internal);
  const std::wstring folder =
      join_path(store.store_folder, generation_folder_name(generation, *folder_random));
  auto folder_chain = create_private_dir(folder);
  // The folder was not handed to a GenerationDir, so nothing removes it on this path.
  if (!folder_chain) return fail(folder_chain.error());
  // From here on the folder belongs to `prepared`: any failure below removes it again.
  GenerationDir prepared(spec, folder, join_path(folder, kConfigFileName), store.core_executable,
                         std::move(folder_chain).value());

  const VerifiedFile& core = store.integrity.core_executable;
  auto core_file = read_verified(store.core_executable, core.digest, core.size_cap);
  if (!core_file) return fail(core_file.error());
  prepared.held_.append(std::move(core_file->held));
  // Only the handle is kept; the verified bytes are dropped, since the core runs from the store's
  // own path and is never copied.
  core_file->bytes = {};

  for (const VerifiedFile& data_file : store.integrity.data_files) {
    // Each data file is read from the resources folder and checked against its digest and size
    // cap. It is then written under the same name into the generation folder.
    auto source = read_verified(join_path(store.resources_folder, data_file.name), data_file.digest,
                                data_file.size_cap);
    if (!source) return fail(source.error());
    prepared.held_.append(std::move(source->held));
    const std::string_view bytes(reinterpret_cast<const char*>(source->bytes.data()),
                                 source->bytes.size());
    auto copy = write_atomically(join_path(folder, data_file.name), bytes);
    if (!copy) return fail(copy.error());
    prepared.held_.append(std::move(copy).value());
  }

  const auto port = free_loopback_port();
  if (!port) return fail(port.error());
  // A second random draw, separate from the folder name's.
  auto secret = controller::random_hex(random);
  if (!secret) return fail(ErrorCode::Internal);

  const auto config = policy::render_core_config(spec, *port, *secret);
  if (!config) return fail(config.error());
  auto config_chain = write_atomically(prepared.config_path_, *config);
  if (!config_chain) return fail(config_chain.error());
  prepared.held_.append(std::move(config_chain).value());

  // Port and secret are stored only once the configuration that uses them is on disk, so a
  // returned generation always matches its file.
  prepared.controller_port_ = *port;
  prepared.secret_ = std::move(secret).value();
  return prepared;
}

StoreResult<GenerationDir> prepare_generation(const ServiceStore& store,
                                              const ManagedRuntimeSpec& spec,
                                              std::uint64_t generation) {
  // The random source lives only for this one preparation.
  controller::SystemRandom random;
  return prepare_generation(store, spec, generation, random);
}

}  // namespace managed_v3::private_store
