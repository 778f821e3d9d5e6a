/*
 * Supplies the Windows start-up files and passes them to the platform-neutral open_service_store,
 * which decides the order of calls and the stage each failure maps to. The log opener and the
 * store opener each read the executable path again. Each requires that both the resources folder
 * and the install root above it can be derived, and each reports failure as a null pointer. The
 * adapter holds no state. It is a local of the single call that uses it.
 */
#include "managed_v3/private_store/win/service_startup.h"

#include <windows.h>

#include <string>
#include <vector>

#include "managed_v3/controller/win/system_random.h"
#include "managed_v3/private_store/store_layout.h"
#include "managed_v3/private_store/win/builtin_integrity.h"
#include "managed_v3/private_store/win/lifecycle_log_file.h"
#include "managed_v3/private_store/win/service_store.h"
#include "managed_v3/runtime/containment.h"
#include "managed_v3/runtime/win/containment.h"
#include "managed_v3/runtime/win/core_platform.h"

namespace managed_v3::private_store {
namespace {

using server::StartupStage;

// Longest path GetModuleFileNameW is asked for.
constexpr std::size_t kModulePathLimit = 32768;

// This program's full path; nullopt when it cannot be read.
std::optional<std::wstring> executable_path() {
  // Starts at MAX_PATH and doubles on truncation, so the buffer size runs 260, 520, 1040 and so on
  // up to 32768. A path that still does not fit at 32768 gives nullopt.
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length =
        ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return std::nullopt;
    // A truncated path comes back with a length equal to the buffer size. Only a shorter length
    // means the whole path was copied.
    if (length < buffer.size()) return std::wstring(buffer.data(), length);
    if (buffer.size() >= kModulePathLimit) return std::nullopt;
    buffer.resize(std::min(buffer.size() * 2, kModulePathLimit));
  }
}

// The resources folder and the install root above the executable both exist as path parts.
bool has_install_root(const std::wstring& executable) {
  const auto resources = parent_path(executable);
  // Both parent levels must exist because the store later places its folder and the core
  // executable beside the resources folder, under the install root.
  return resources && parent_path(*resources);
}

class Win32StartupFiles final : public StartupFiles {
 public:
  runtime::ContainmentResult contain_service_process() override {
    return runtime::contain_service_process();
  }

  std::shared_ptr<LifecycleLog> open_lifecycle_log() override {
    const auto executable = executable_path();
    // Returning null instead of an error code leaves the stage of the failure to the generic
    // caller.
    if (!executable || !has_install_root(*executable)) return nullptr;
    auto opened = private_store::open_lifecycle_log(*executable);
    if (!opened) return nullptr;
    return std::move(*opened);
  }

  std::shared_ptr<const ServiceStore> open_private_store() override {
    // Read afresh: the store walks its own chain from the executable.
    const auto executable = executable_path();
    // The path is checked here as well as inside open_private_store. The outcome is still just a
    // null pointer, with the store's error code dropped.
    if (!executable || !has_install_root(*executable)) return nullptr;
    auto store = private_store::open_private_store(*executable, builtin_integrity_list());
    if (!store) return nullptr;
    return std::move(*store);
  }

  std::optional<std::string> runtime_identifier() override {
    // The identifier comes from the system generator. Its failure is passed on as nullopt.
    auto identifier = controller::random_hex();
    if (!identifier) return std::nullopt;
    return std::move(*identifier);
  }

  std::shared_ptr<runtime::CorePlatform> core_platform() override {
    return runtime::win::win32_core_platform();
  }
};

}  // namespace

common::Result<std::shared_ptr<runtime::ManagedRuntime>, StartupStage> open_service_store(
    const common::async::Executor& executor, runtime::BlockingRunner run_blocking) {
  // The adapter lives on this stack frame only for the duration of the generic call.
  Win32StartupFiles files;
  return open_service_store(files, executor, std::move(run_blocking));
}

}  // namespace managed_v3::private_store
