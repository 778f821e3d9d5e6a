/*
 * Simulates the service control manager for tests. Every public call first passes enter(): the
 * runaway guard, the before_call hook, logging and any injected failure. Calls that act on a
 * service then go through service_for(), which checks the handle and its access. Services are kept
 * by name in services_ and handles by number in handles_. A pending state moves on only when
 * query_status calls step(), which counts down pending_left. Deletion only marks a service.
 * collect(), run from close and release, erases it once it is stopped and nothing holds it open.
 * Proof objects share the alive_ flag and refuse everything once the fake is destroyed.
 */
#include "tests/txn/fake/fake_service_control.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "managed_v3/identity/service_rules.h"
#include "managed_v3/server/errors.h"
#include "txn/sys/win32_error.h"

namespace txn::fake {
namespace {

constexpr std::uint32_t kErrorInvalidHandle = 6;
constexpr std::uint32_t kErrorServiceDisabled = 1058;
constexpr std::uint32_t kErrorServiceCannotAcceptControl = 1061;
constexpr std::uint32_t kErrorServiceNotActive = 1062;
constexpr std::uint32_t kErrorServiceExists = 1073;

// Wraps a Windows code as the failure result the interface returns.
common::Failure<common::IoError> win32(std::uint32_t code) {
  return common::fail(sys::win32_error(code));
}

// The single error every identity-proof refusal answers with.
common::IoError rejected() {
  return common::io_error(common::IoErrorKind::permission_denied, "service_identity_rejected");
}

// The only account the service runs under, as the proof's own rule reads it.
bool is_local_system(const std::optional<std::u16string>& account) {
  // A missing account counts as not LocalSystem.
  return account && managed_v3::identity::is_local_system_account(*account);
}

// The service-specific exit code of the release service started under another account.
constexpr std::uint32_t kNotLocalSystemExitCode =
    static_cast<std::uint32_t>(managed_v3::server::StartupStage::QueryAccess);

}  // namespace

// Remembers the process id the service had when the proof was made, and judges later checks
// against the service's state at that time.
class FakeServiceControl::Proof final : public sys::ServiceProof {
 public:
  // Holds a copy of the shared alive_ flag so that the proof can outlive the fake.
  Proof(FakeServiceControl* owner, std::u16string name, std::uint32_t process_id)
      : owner_(owner), alive_(owner->alive_), name_(std::move(name)), process_id_(process_id) {}

  common::IoResult<void> process_unchanged() override {
    // Checked before owner_ is touched, since the owner may already be destroyed.
    if (!*alive_) return common::fail(rejected());
    owner_->calls.push_back(Call::proof_unchanged);
    if (owner_->proof.refuse_unchanged) return common::fail(*owner_->proof.refuse_unchanged);
    const FakeService* service = owner_->find(name_);
    if (service == nullptr) return common::fail(rejected());
    // A proof made while stopped (pid 0) passes only while the service is still stopped. Otherwise
    // it passes if the service is stopped now, or not stopped with the same pid. For example,
    // proved at pid 4001 and restarted as 4002, it is rejected.
    const bool stopped = service->state == sys::kServiceStopped && service->process_id == 0;
    if (process_id_ == 0) {
      if (stopped) return {};
    } else if (stopped ||
               (service->state != sys::kServiceStopped && service->process_id == process_id_)) {
      return {};
    }
    return common::fail(rejected());
  }

  common::IoResult<void> process_gone() override {
    if (!*alive_) return common::fail(rejected());
    owner_->calls.push_back(Call::proof_gone);
    if (owner_->proof.refuse_gone) return common::fail(*owner_->proof.refuse_gone);
    const FakeService* service = owner_->find(name_);
    // Passes only for a service that exists, is stopped and has no process; a service that is gone
    // is rejected.
    if (service != nullptr && service->state == sys::kServiceStopped && service->process_id == 0) {
      return {};
    }
    return common::fail(rejected());
  }

 private:
  FakeServiceControl* owner_;
  std::shared_ptr<bool> alive_;
  std::u16string name_;
  std::uint32_t process_id_;
};

FakeServiceControl::FakeServiceControl() : alive_(std::make_shared<bool>(true)) {}

// Clears the shared flag so that any Proof still held refuses instead of reaching a destroyed
// owner.
FakeServiceControl::~FakeServiceControl() {
  *alive_ = false;
}

// Fields not set here keep the defaults of ServiceConfigRecord, such as dependencies.
sys::ServiceConfigRecord FakeServiceControl::record(std::u16string binary_path) {
  sys::ServiceConfigRecord config;
  config.service_type = sys::kServiceWin32OwnProcess;
  config.start_type = 3;
  config.error_control = 1;
  config.binary_path = std::move(binary_path);
  config.account = u"LocalSystem";
  config.display_name = u"Zelvor Service";
  return config;
}

FakeService& FakeServiceControl::install(const std::u16string& name,
                                         sys::ServiceConfigRecord config,
                                         std::optional<std::u16string> description) {
  FakeService& service = services_[name];
  // Resetting to a fresh FakeService means installing over an existing name drops its state,
  // deletion mark, foreign handles and pending counts.
  service = FakeService{};
  service.config = std::move(config);
  service.description = std::move(description);
  return service;
}

FakeService& FakeServiceControl::install_running(const std::u16string& name,
                                                 sys::ServiceConfigRecord config) {
  FakeService& service = install(name, std::move(config));
  service.state = sys::kServiceRunning;
  // Process ids come from one counter starting at 4000 and are never reused, so a restart is
  // visible as a new pid.
  service.process_id = next_process_id_++;
  // Pins the account, so a later configuration change reaches the proof only after a restart.
  service.running_account = service.config.account;
  return service;
}

FakeService* FakeServiceControl::find(const std::u16string& name) {
  const auto found = services_.find(name);
  return found == services_.end() ? nullptr : &found->second;
}

void FakeServiceControl::hold_open(const std::u16string& name) {
  if (FakeService* service = find(name)) ++service->foreign_handles;
}

void FakeServiceControl::release(const std::u16string& name) {
  // The count never goes below zero. Dropping a foreign handle may let a marked service be erased.
  if (FakeService* service = find(name); service != nullptr && service->foreign_handles > 0) {
    --service->foreign_handles;
    collect(name);
  }
}

void FakeServiceControl::fail(Call call, std::uint32_t code, int times) {
  // Replaces any earlier pending failure for this call. A `times` of 0 or less injects nothing.
  failures_[call] = {code, times};
}

std::size_t FakeServiceControl::count(Call call) const {
  return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
}

std::optional<common::IoError> FakeServiceControl::enter(Call call) {
  // A poll loop that never reaches its end would call forever: fail the test and end the loop.
  if (calls.size() >= kRunawayCalls) {
    ADD_FAILURE() << "fake service control: " << kRunawayCalls
                  << " calls and the caller has not stopped; its end condition is never met";
    return common::io_error(common::IoErrorKind::other, "fake service control: runaway calls");
  }
  // The hook runs before this call acts, so changes it makes to services are seen by the call.
  if (before_call) before_call(call);
  calls.push_back(call);
  const auto failure = failures_.find(call);
  // An injected failure is answered before any handle check, so it wins over an invalid handle.
  // The call has been logged by then and the service is untouched.
  if (failure == failures_.end() || failure->second.second <= 0) return std::nullopt;
  --failure->second.second;
  return sys::win32_error(failure->second.first);
}

sys::ServiceHandle FakeServiceControl::make_handle(Handle handle) {
  // Handle values start at 0x100 and only grow, so a closed handle's value is never handed out
  // again.
  const std::uintptr_t value = next_handle_++;
  handles_[value] = std::move(handle);
  return sys::ServiceHandle(this, value);
}

int FakeServiceControl::handles_on(const std::u16string& name) const {
  return static_cast<int>(std::count_if(handles_.begin(), handles_.end(), [&](const auto& entry) {
    // Counts only service handles the code under test holds; manager handles are left out.
    return !entry.second.manager && entry.second.name == name;
  }));
}

// All three must hold: marked, no handle open from either side, and stopped. step() does not call
// this, so a marked service that stops stays until the next close or release.
void FakeServiceControl::collect(const std::u16string& name) {
  const FakeService* service = find(name);
  if (service == nullptr || !service->marked_for_delete) return;
  if (service->foreign_handles > 0 || handles_on(name) > 0) return;
  if (service->state != sys::kServiceStopped) return;
  services_.erase(name);
}

void FakeServiceControl::close(std::uintptr_t value) {
  const auto found = handles_.find(value);
  if (found == handles_.end()) return;
  // Erased before collect() so that handles_on() no longer counts this handle.
  const Handle handle = std::move(found->second);
  handles_.erase(found);
  if (!handle.manager) collect(handle.name);
}

common::IoResult<FakeService*> FakeServiceControl::service_for(const sys::ServiceHandle& handle,
                                                               std::uint32_t access) {
  const auto found = handles_.find(handle.value());
  // A manager handle given where a service handle is expected answers the invalid-handle code.
  if (!handle.valid() || found == handles_.end() || found->second.manager) {
    return win32(kErrorInvalidHandle);
  }
  // Every requested bit must be present: a handle with only query-status access asking for
  // query-config gets access denied.
  if ((found->second.access & access) != access) return win32(sys::kErrorAccessDenied);
  FakeService* service = find(found->second.name);
  if (service == nullptr) return win32(kErrorInvalidHandle);
  return service;
}

// Each query in a pending state first uses up one of pending_left. With start_pending_polls 3,
// three queries see START_PENDING and the fourth settles.
void FakeServiceControl::step(FakeService& service) {
  if (service.state == sys::kServiceStartPending) {
    if (service.pending_left > 0) {
      --service.pending_left;
      return;
    }
    // The release service stops at its first start-up step under any other account.
    if (service.on_start.outcome != StartOutcome::stays_pending &&
        !is_local_system(service.process_account())) {
      service.state = sys::kServiceStopped;
      service.win32_exit_code = sys::kErrorServiceSpecificError;
      service.specific_exit_code = kNotLocalSystemExitCode;
      service.process_id = 0;
      service.running_account.reset();
      return;
    }
    switch (service.on_start.outcome) {
      case StartOutcome::runs:
        service.state = sys::kServiceRunning;
        return;
      case StartOutcome::stops_win32:
        service.state = sys::kServiceStopped;
        service.win32_exit_code = service.on_start.exit_code;
        service.process_id = 0;
        service.running_account.reset();
        return;
      case StartOutcome::stops_specific:
        service.state = sys::kServiceStopped;
        service.win32_exit_code = sys::kErrorServiceSpecificError;
        service.specific_exit_code = service.on_start.exit_code;
        service.process_id = 0;
        service.running_account.reset();
        return;
      case StartOutcome::stays_pending:
        return;
    }
  }
  // Stopping counts down the same way, then clears the process and its account.
  if (service.state == sys::kServiceStopPending) {
    if (service.pending_left > 0) {
      --service.pending_left;
      return;
    }
    service.state = sys::kServiceStopped;
    service.process_id = 0;
    service.running_account.reset();
  }
}

common::IoResult<sys::ServiceHandle> FakeServiceControl::open_manager(std::uint32_t access) {
  if (auto failure = enter(Call::open_manager)) return common::fail(*failure);
  // A manager handle carries no service name, only the access it was opened with.
  return make_handle(Handle{true, u"", access});
}

common::IoResult<sys::ServiceHandle> FakeServiceControl::open_service(
    const sys::ServiceHandle& manager, const std::u16string& name, std::uint32_t access) {
  if (auto failure = enter(Call::open_service)) return common::fail(*failure);
  const auto found = handles_.find(manager.value());
  if (!manager.valid() || found == handles_.end() || !found->second.manager) {
    return win32(kErrorInvalidHandle);
  }
  // Only the manager's connect right is checked here. The access asked for the service is checked
  // when the handle is used.
  if ((found->second.access & sys::kScManagerConnect) == 0) return win32(sys::kErrorAccessDenied);
  if (find(name) == nullptr) return win32(sys::kErrorServiceDoesNotExist);
  return make_handle(Handle{false, name, access});
}

common::IoResult<sys::ServiceHandle> FakeServiceControl::create_service(
    const sys::ServiceHandle& manager, const std::u16string& name,
    const sys::ServiceCreation& creation) {
  if (auto failure = enter(Call::create_service)) return common::fail(*failure);
  const auto found = handles_.find(manager.value());
  if (!manager.valid() || found == handles_.end() || !found->second.manager) {
    return win32(kErrorInvalidHandle);
  }
  if ((found->second.access & sys::kScManagerCreateService) == 0) {
    return win32(sys::kErrorAccessDenied);
  }
  if (const FakeService* existing = find(name)) {
    // A name that is taken but marked for deletion answers the marked-for-delete code instead of
    // "exists".
    return win32(existing->marked_for_delete ? sys::kErrorServiceMarkedForDelete
                                             : kErrorServiceExists);
  }
  sys::ServiceConfigRecord config;
  config.service_type = creation.service_type;
  config.start_type = creation.start_type;
  config.error_control = creation.error_control;
  config.binary_path = creation.binary_path;
  config.dependencies = creation.dependencies;
  config.account = creation.account;
  config.display_name = creation.display_name;
  // install() leaves the new service stopped with no description.
  install(name, std::move(config));
  // The handle gets the access named in the creation request.
  return make_handle(Handle{false, name, creation.access});
}

common::IoResult<sys::ServiceConfigRecord> FakeServiceControl::query_config(
    const sys::ServiceHandle& handle) {
  if (auto failure = enter(Call::query_config)) return common::fail(*failure);
  auto service = service_for(handle, sys::kServiceQueryConfig);
  if (!service) return common::fail(std::move(service).error());
  return (*service)->config;
}

common::IoResult<std::optional<std::u16string>> FakeServiceControl::query_description(
    const sys::ServiceHandle& handle) {
  if (auto failure = enter(Call::query_description)) return common::fail(*failure);
  auto service = service_for(handle, sys::kServiceQueryConfig);
  if (!service) return common::fail(std::move(service).error());
  return (*service)->description;
}

common::IoResult<sys::ServiceStatusRecord> FakeServiceControl::query_status(
    const sys::ServiceHandle& handle) {
  if (auto failure = enter(Call::query_status)) return common::fail(*failure);
  auto found = service_for(handle, sys::kServiceQueryStatus);
  if (!found) return common::fail(std::move(found).error());
  FakeService& service = **found;
  // query_status is the only caller of step(), so a query itself advances the state before
  // reporting it.
  step(service);
  sys::ServiceStatusRecord status;
  status.service_type = service.config.service_type;
  status.current_state = service.state;
  status.win32_exit_code = service.win32_exit_code;
  status.service_specific_exit_code = service.specific_exit_code;
  status.process_id = service.process_id;
  return status;
}

common::IoResult<void> FakeServiceControl::change_config(const sys::ServiceHandle& handle,
                                                         const sys::ServiceConfigChange& change) {
  if (auto failure = enter(Call::change_config)) return common::fail(*failure);
  auto service = service_for(handle, sys::kServiceChangeConfig);
  if (!service) return common::fail(std::move(service).error());
  // change_description does not make this check; only configuration changes are refused on a
  // marked service.
  if ((*service)->marked_for_delete) return win32(sys::kErrorServiceMarkedForDelete);
  sys::ServiceConfigRecord& config = (*service)->config;
  // Numeric fields set to kServiceNoChange are kept, and optional fields change only when present.
  if (change.service_type != sys::kServiceNoChange) config.service_type = change.service_type;
  if (change.start_type != sys::kServiceNoChange) config.start_type = change.start_type;
  if (change.error_control != sys::kServiceNoChange) config.error_control = change.error_control;
  if (change.binary_path) config.binary_path = *change.binary_path;
  if (change.dependencies) config.dependencies = *change.dependencies;
  if (change.account) config.account = *change.account;
  if (change.display_name) config.display_name = *change.display_name;
  return {};
}

common::IoResult<void> FakeServiceControl::change_description(const sys::ServiceHandle& handle,
                                                              const std::u16string& description) {
  if (auto failure = enter(Call::change_description)) return common::fail(*failure);
  auto service = service_for(handle, sys::kServiceChangeConfig);
  if (!service) return common::fail(std::move(service).error());
  (*service)->description = description;
  return {};
}

common::IoResult<void> FakeServiceControl::start(const sys::ServiceHandle& handle) {
  if (auto failure = enter(Call::start)) return common::fail(*failure);
  auto found = service_for(handle, sys::kServiceStart);
  if (!found) return common::fail(std::move(found).error());
  FakeService& service = **found;
  if (service.marked_for_delete) return win32(sys::kErrorServiceMarkedForDelete);
  // Any state but stopped, pending ones included, answers already running.
  if (service.state != sys::kServiceStopped) return win32(sys::kErrorServiceAlreadyRunning);
  if (service.config.start_type == sys::kServiceDisabled) return win32(kErrorServiceDisabled);
  service.state = sys::kServiceStartPending;
  service.win32_exit_code = 0;
  service.specific_exit_code = 0;
  // Clears the exit codes and takes a new pid. pending_left is reloaded from start_pending_polls
  // so the countdown begins at this start.
  service.process_id = next_process_id_++;
  // The configuration in force now is the one this process runs under.
  service.running_account = service.config.account;
  service.pending_left = service.start_pending_polls;
  return {};
}

common::IoResult<void> FakeServiceControl::control_stop(const sys::ServiceHandle& handle) {
  if (auto failure = enter(Call::control_stop)) return common::fail(*failure);
  auto found = service_for(handle, sys::kServiceStop);
  if (!found) return common::fail(std::move(found).error());
  FakeService& service = **found;
  if (service.state == sys::kServiceStopped) return win32(kErrorServiceNotActive);
  // A service in either pending state cannot accept the stop control.
  if (service.state != sys::kServiceRunning) return win32(kErrorServiceCannotAcceptControl);
  service.state = sys::kServiceStopPending;
  service.pending_left = service.stop_pending_polls;
  return {};
}

common::IoResult<void> FakeServiceControl::delete_service(const sys::ServiceHandle& handle) {
  if (auto failure = enter(Call::delete_service)) return common::fail(*failure);
  auto found = service_for(handle, sys::kDelete);
  if (!found) return common::fail(std::move(found).error());
  if ((*found)->marked_for_delete) return win32(sys::kErrorServiceMarkedForDelete);
  (*found)->marked_for_delete = true;
  return {};
}

common::IoResult<std::unique_ptr<sys::ServiceProof>> FakeServiceControl::prove_installed_service(
    const sys::Path& binary_path) {
  if (auto failure = enter(Call::prove)) return common::fail(*failure);
  // The path is recorded before any refusal, so tests see every path asked about.
  proved_paths.push_back(binary_path);
  if (proof.refuse) return common::fail(*proof.refuse);
  // Looks up one fixed service name whatever binary_path is; the path is only logged.
  const FakeService* service = find(u"zelvor_service");
  if (service == nullptr) return common::fail(rejected());
  // An own-process service configured for LocalSystem, whose process, if any, runs as
  // LocalSystem (a changed account shows in the configuration at once, in the process only
  // after a restart).
  if (service->config.service_type != sys::kServiceWin32OwnProcess ||
      !is_local_system(service->config.account)) {
    return common::fail(rejected());
  }
  // A stopped service has no process to check, so only its configuration counts.
  if (service->state != sys::kServiceStopped && !is_local_system(service->process_account())) {
    return common::fail(rejected());
  }
  // Captures the current pid, which is 0 when stopped, for the proof's later checks.
  return std::unique_ptr<sys::ServiceProof>(
      std::make_unique<Proof>(this, u"zelvor_service", service->process_id));
}

}  // namespace txn::fake
