#pragma once
// One prepared generation of the proxy core: its own folder in the private store with the core's
// configuration and verified copies of the data files, a free controller port and a fresh secret.
// Whoever holds the generation owns the folder: releasing the generation removes it.

#include <cstdint>
#include <string>

#include "managed_v3/controller/random_hex.h"
#include "managed_v3/private_store/win/security.h"
#include "managed_v3/private_store/win/service_store.h"
#include "managed_v3/protocol/spec.h"

namespace managed_v3::private_store {

class GenerationDir {
 public:
  GenerationDir(GenerationDir&& other) noexcept;
  GenerationDir& operator=(GenerationDir&& other) noexcept;
  GenerationDir(const GenerationDir&) = delete;
  GenerationDir& operator=(const GenerationDir&) = delete;
  // Closes the held handles, deletes the files the store and the core may have left in the
  // folder and removes the folder; failures are ignored (a folder with other files stays).
  ~GenerationDir();

  const ManagedRuntimeSpec& spec() const { return spec_; }
  const std::wstring& folder() const { return folder_; }
  const std::wstring& config_path() const { return config_path_; }
  const std::wstring& core_executable() const { return core_executable_; }
  // 64 lowercase hexadecimal characters.
  const std::string& secret() const { return secret_; }
  std::uint16_t controller_port() const { return controller_port_; }

 private:
  friend StoreResult<GenerationDir> prepare_generation(const ServiceStore&,
                                                       const ManagedRuntimeSpec&, std::uint64_t,
                                                       controller::RandomSource&);

  GenerationDir(ManagedRuntimeSpec spec, std::wstring folder, std::wstring config_path,
                std::wstring core_executable, HeldHandles folder_chain);
  void release() noexcept;

  ManagedRuntimeSpec spec_;
  std::wstring folder_;
  std::wstring config_path_;
  std::wstring core_executable_;
  std::string secret_;
  std::uint16_t controller_port_ = 0;
  // In the order acquired: the folder, the core executable, each data file's source and copy,
  // then the configuration file.
  HeldHandles held_;
  bool owns_folder_ = false;
};

// Prepares generation `generation` for the specification (already validated): folder
// "generation-<generation>-<16 random hex>", the core executable and the data files verified
// against the store's digests, the data files copied, a free loopback port, a new secret and the
// rendered configuration. Blocking. A failure leaves no folder behind, except one whose own
// creation or check failed.
StoreResult<GenerationDir> prepare_generation(const ServiceStore& store,
                                              const ManagedRuntimeSpec& spec,
                                              std::uint64_t generation,
                                              controller::RandomSource& random);

// The same with the system's random generator.
StoreResult<GenerationDir> prepare_generation(const ServiceStore& store,
                                              const ManagedRuntimeSpec& spec,
                                              std::uint64_t generation);

}  // namespace managed_v3::private_store
