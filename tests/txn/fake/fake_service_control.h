#pragma once
// An in-memory service control manager: services with their configuration and description, a
// state machine driven by start, stop and status queries, process ids, access checks on every
// handle, deletion that stays pending while any handle (ours or another program's) is open,
// a start that runs or stops with a chosen exit code, and injected Windows errors per call.
// As on Windows, a running service keeps the account it was started under: a configuration
// change takes effect at its next start, and a start under any account but LocalSystem stops
// with the service's own exit code 1201, as the release service refuses to run. A service marked
// for deletion refuses a configuration change and a start with 1072 until it is gone. The identity
// proof refuses what the real one refuses of the configuration and the running process's user.
//
//   txn::fake::FakeServiceControl scm;
//   auto& service = scm.install(u"zelvor_service",
//   scm.record(u"\"C:\\Z\\resources\\zelvor-service.exe\"")); service.start_pending_polls = 3; //
//   three queries see START_PENDING service.on_start = {StartOutcome::stops_specific, 1203};
//   scm.fail(FakeServiceControl::Call::start, txn::sys::kErrorAccessDenied);

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/io_error.h"
#include "txn/sys/service_control.h"

namespace txn::fake {

enum class StartOutcome {
  runs,            // reaches SERVICE_RUNNING with a process
  stops_win32,     // stops with the Win32 exit code
  stops_specific,  // stops with ERROR_SERVICE_SPECIFIC_ERROR and the service-specific code
  stays_pending,   // never leaves SERVICE_START_PENDING
};

struct StartBehaviour {
  StartOutcome outcome = StartOutcome::runs;
  std::uint32_t exit_code = 0;
};

struct FakeService {
  sys::ServiceConfigRecord config;
  std::optional<std::u16string> description;  // as stored; none reads as a null pointer
  std::uint32_t state = sys::kServiceStopped;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t specific_exit_code = 0;
  std::uint32_t process_id = 0;
  // The account the running process was started under; none while no process runs, or when a
  // test put the service into a state by hand (its process then runs under the configured one).
  std::optional<std::u16string> running_account;
  const std::optional<std::u16string>& process_account() const {
    return running_account ? running_account : config.account;
  }
  bool marked_for_delete = false;
  // Handles another program holds open.
  int foreign_handles = 0;

  StartBehaviour on_start;
  // Status queries that see a pending state before it settles.
  int start_pending_polls = 0;
  int stop_pending_polls = 0;
  int pending_left = 0;
};

// What the identity proof answers; by default it follows the service's state.
struct ProofScript {
  std::optional<common::IoError> refuse;
  std::optional<common::IoError> refuse_unchanged;
  std::optional<common::IoError> refuse_gone;
};

class FakeServiceControl final : public sys::ServiceControl {
 public:
  enum class Call {
    open_manager,
    open_service,
    create_service,
    query_config,
    query_description,
    query_status,
    change_config,
    change_description,
    start,
    control_stop,
    delete_service,
    prove,
    proof_unchanged,
    proof_gone,
  };

  FakeServiceControl();
  ~FakeServiceControl() override;
  FakeServiceControl(const FakeServiceControl&) = delete;
  FakeServiceControl& operator=(const FakeServiceControl&) = delete;

  // A configuration record of an own-process, demand-start LocalSystem service.
  static sys::ServiceConfigRecord record(std::u16string binary_path);

  FakeService& install(const std::u16string& name, sys::ServiceConfigRecord config,
                       std::optional<std::u16string> description = std::nullopt);
  FakeService* find(const std::u16string& name);
  // A service that runs already, with a process started under its configured account.
  FakeService& install_running(const std::u16string& name, sys::ServiceConfigRecord config);

  // Another program opens or closes a handle to the service.
  void hold_open(const std::u16string& name);
  void release(const std::u16string& name);

  // The next `times` calls of this kind fail with the Windows error `code`.
  void fail(Call call, std::uint32_t code, int times = 1);

  std::size_t count(Call call) const;

  // Far beyond the calls of any test; past it every call fails the test (see enter()).
  static constexpr std::size_t kRunawayCalls = 100'000;
  // Handles the code under test holds open now.
  std::size_t open_handles() const { return handles_.size(); }

  std::vector<Call> calls;
  ProofScript proof;
  std::vector<sys::Path> proved_paths;
  // Runs at the start of every call the code under test makes, before it is counted: another
  // program acting between two calls (it may change services, not call this fake).
  std::function<void(Call)> before_call;

  common::IoResult<sys::ServiceHandle> open_manager(std::uint32_t access) override;
  common::IoResult<sys::ServiceHandle> open_service(const sys::ServiceHandle& manager,
                                                    const std::u16string& name,
                                                    std::uint32_t access) override;
  common::IoResult<sys::ServiceHandle> create_service(
      const sys::ServiceHandle& manager, const std::u16string& name,
      const sys::ServiceCreation& creation) override;
  common::IoResult<sys::ServiceConfigRecord> query_config(
      const sys::ServiceHandle& service) override;
  common::IoResult<std::optional<std::u16string>> query_description(
      const sys::ServiceHandle& service) override;
  common::IoResult<sys::ServiceStatusRecord> query_status(
      const sys::ServiceHandle& service) override;
  common::IoResult<void> change_config(const sys::ServiceHandle& service,
                                       const sys::ServiceConfigChange& change) override;
  common::IoResult<void> change_description(const sys::ServiceHandle& service,
                                            const std::u16string& description) override;
  common::IoResult<void> start(const sys::ServiceHandle& service) override;
  common::IoResult<void> control_stop(const sys::ServiceHandle& service) override;
  common::IoResult<void> delete_service(const sys::ServiceHandle& service) override;
  common::IoResult<std::unique_ptr<sys::ServiceProof>> prove_installed_service(
      const sys::Path& binary_path) override;

 protected:
  void close(std::uintptr_t value) override;

 private:
  struct Handle {
    bool manager = false;
    std::u16string name;
    std::uint32_t access = 0;
  };
  class Proof;

  // Records the call and answers an injected failure, if one is due.
  std::optional<common::IoError> enter(Call call);
  // The service behind a service handle with all of `access`; errors as the system gives them.
  common::IoResult<FakeService*> service_for(const sys::ServiceHandle& handle,
                                             std::uint32_t access);
  sys::ServiceHandle make_handle(Handle handle);
  // A deleted service goes once nothing holds it open any more.
  void collect(const std::u16string& name);
  int handles_on(const std::u16string& name) const;
  // Moves a pending state along as a status query sees it.
  void step(FakeService& service);

  std::map<std::u16string, FakeService> services_;
  std::map<std::uintptr_t, Handle> handles_;
  std::map<Call, std::pair<std::uint32_t, int>> failures_;
  std::uintptr_t next_handle_ = 0x100;
  std::uint32_t next_process_id_ = 4000;
  std::shared_ptr<bool> alive_;
};

}  // namespace txn::fake
