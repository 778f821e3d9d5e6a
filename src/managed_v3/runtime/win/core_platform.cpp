/*
 * Provides the Windows CorePlatform: prepare_generation creates a generation folder in the private
 * store and wraps it in StoreGeneration, and spawn_core reads the executable, folder and
 * configuration path from that folder, builds the command and its environment, and starts the core
 * through spawn_contained.
 */
#include "managed_v3/runtime/win/core_platform.h"

#include "managed_v3/private_store/win/generation_dir.h"
#include "managed_v3/runtime/win/core_spawn.h"

namespace managed_v3::runtime::win {
namespace {

// A generation prepared in the private store; releasing it removes its folder.
class StoreGeneration final : public PreparedGeneration {
 public:
  explicit StoreGeneration(private_store::GenerationDir dir) : dir_(std::move(dir)) {}
  const ManagedRuntimeSpec& spec() const override { return dir_.spec(); }
  std::uint16_t controller_port() const override { return dir_.controller_port(); }
  const std::string& secret() const override { return dir_.secret(); }
  const private_store::GenerationDir& dir() const { return dir_; }

 private:
  private_store::GenerationDir dir_;
};

class Win32CorePlatform final : public CorePlatform {
 public:
  common::Result<std::unique_ptr<PreparedGeneration>, ErrorCode> prepare_generation(
      const std::shared_ptr<const private_store::ServiceStore>& store,
      const ManagedRuntimeSpec& spec, std::uint64_t generation) override {
    // A missing store is reported as unsafe storage before anything is prepared.
    if (!store) return common::fail(ErrorCode::UnsafeStorage);
    auto dir = private_store::prepare_generation(*store, spec, generation);
    if (!dir) return common::fail(dir.error());
    return std::unique_ptr<PreparedGeneration>(
        std::make_unique<StoreGeneration>(std::move(*dir)));
  }

  common::Result<SpawnedCore, ErrorCode> spawn_core(const PreparedGeneration& generation,
                                                    bool per_core_job) override {
    // Only a generation that this platform prepared carries a folder; any other PreparedGeneration
    // is CoreFailed.
    const auto* prepared = dynamic_cast<const StoreGeneration*>(&generation);
    if (!prepared) return common::fail(ErrorCode::CoreFailed);
    const auto& dir = prepared->dir();
    CoreCommand command = core_command(dir.core_executable(), dir.folder(), dir.config_path());
    // A failed environment stops the start before any process exists.
    if (auto environment = core_environment(command); !environment) {
      return common::fail(ErrorCode::CoreFailed);
    }
    return spawn_contained(per_core_job, command);
  }
};

}  // namespace

// Each call returns a new platform instance.
std::shared_ptr<CorePlatform> win32_core_platform() {
  return std::make_shared<Win32CorePlatform>();
}

}  // namespace managed_v3::runtime::win
