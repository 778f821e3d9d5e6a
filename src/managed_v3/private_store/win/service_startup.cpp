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
#include "managed_v3/runtime/lifecycle_log_sink.h"
#include "managed_v3/runtime/supervision.h"
#include "managed_v3/runtime/win/containment.h"
#include "managed_v3/runtime/win/core_platform.h"

namespace managed_v3::private_store {
namespace {

using server::StartupStage;

// Longest path GetModuleFileNameW is asked for.
constexpr std::size_t kModulePathLimit = 32768;

// This program's full path; nullopt when it cannot be read.
std::optional<std::wstring> executable_path() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length =
        ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return std::nullopt;
    if (length < buffer.size()) return std::wstring(buffer.data(), length);
    if (buffer.size() >= kModulePathLimit) return std::nullopt;
    buffer.resize(std::min(buffer.size() * 2, kModulePathLimit));
  }
}

// The resources folder and the install root above the executable both exist as path parts.
bool has_install_root(const std::wstring& executable) {
  const auto resources = parent_path(executable);
  return resources && parent_path(*resources);
}

}  // namespace

common::Result<std::shared_ptr<runtime::ManagedRuntime>, StartupStage> open_service_store(
    const common::async::Executor& executor, runtime::BlockingRunner run_blocking) {
  const runtime::ContainmentResult containment = runtime::contain_service_process();

  const auto log_path = executable_path();
  if (!log_path || !has_install_root(*log_path)) return common::fail(StartupStage::DiagnosticLog);
  auto opened_log = open_lifecycle_log(*log_path);
  if (!opened_log) return common::fail(StartupStage::DiagnosticLog);
  std::shared_ptr<LifecycleLog> log = std::move(*opened_log);

  runtime::log_containment(*log, containment);
  if (runtime::fails_startup(containment)) return common::fail(StartupStage::Runtime);

  const auto store_path = executable_path();
  if (!store_path || !has_install_root(*store_path)) {
    return common::fail(StartupStage::PrivateStore);
  }
  auto store = open_private_store(*store_path, builtin_integrity_list());
  if (!store) return common::fail(StartupStage::PrivateStore);

  auto identifier = controller::random_hex();
  if (!identifier) return common::fail(StartupStage::Runtime);

  runtime::RuntimeConfig config;
  config.service_instance = std::move(*identifier);
  config.executor = executor;
  config.lifecycle_log = std::make_shared<runtime::LifecycleLogSink>(std::move(log));
  config.store = std::move(*store);
  config.per_core_job = runtime::wants_per_core_jobs(containment);
  config.watch_core_exit = &runtime::watch_core_exit;
  config.core_platform = runtime::win::win32_core_platform();
  config.run_blocking = std::move(run_blocking);
  return runtime::ManagedRuntime::create(std::move(config));
}

}  // namespace managed_v3::private_store
