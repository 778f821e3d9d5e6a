#pragma once
// The service shell's decisions, free of platform calls: the status reports, the control
// answers, the run's error with its exit codes, and run_service, which starts the pipe server
// and waits for the listener to end or for a stop.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "common/async/stop_channel.h"
#include "common/async/task.h"
#include "common/result.h"
#include "managed_v3/server/errors.h"

namespace service {

inline constexpr const char* kServiceName = "zelvor_service";

// Platform values used by the reports and answers (SERVICE_*, ERROR_*).
inline constexpr std::uint32_t kServiceWin32OwnProcess = 0x10;
inline constexpr std::uint32_t kStateStopped = 1;
inline constexpr std::uint32_t kStateStartPending = 2;
inline constexpr std::uint32_t kStateRunning = 4;
inline constexpr std::uint32_t kAcceptStop = 1;
inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kNoError = 0;
inline constexpr std::uint32_t kErrorCallNotImplemented = 120;
inline constexpr std::uint32_t kErrorServiceSpecificError = 1066;

// An error value carrying one service-specific exit code of the shell itself.
struct ServiceStage {
  std::uint32_t code;
  static constexpr std::uint32_t kStartPendingReport = 1101;
  static constexpr std::uint32_t kRunTime = 1102;
  static constexpr std::uint32_t kRunningReport = 1103;
  std::string text() const { return "service_startup_stage:" + std::to_string(code); }
  std::string debug() const { return "ServiceStage(" + std::to_string(code) + ")"; }
};

// The failure of a service-control call, with its operating-system error code.
struct ControlGlueError {
  std::uint32_t os_error;
  std::string text() const;
};

// The run's error: one of the failures the shell knows, with a text form that is the outermost
// error's text.
class RunError {
 public:
  using Value = std::variant<ServiceStage, managed_v3::server::ListenerError,
                             common::async::JoinError, ControlGlueError, std::string>;
  RunError(Value value) : value_(std::move(value)) {}
  static RunError message(std::string text) { return RunError(Value(std::move(text))); }

  const Value& value() const { return value_; }
  std::string text() const;

 private:
  Value value_;
};

using RunOutcome = common::Result<void, RunError>;

struct StatusReport {
  std::uint32_t service_type = kServiceWin32OwnProcess;
  std::uint32_t current_state = 0;
  std::uint32_t controls_accepted = 0;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t service_specific_exit_code = 0;
  std::uint32_t checkpoint = 0;
  std::uint32_t wait_hint = 0;
  bool operator==(const StatusReport&) const = default;
};

StatusReport start_pending_report();
StatusReport running_report();
// The stopped report with the exit codes of the run's outcome.
StatusReport stopped_report(const RunOutcome& outcome);

// What the control handler does with one control.
struct ControlDecision {
  bool send_stop = false;
  std::uint32_t answer = kNoError;
};
ControlDecision decide_control(std::uint32_t control);

// Reports the service's status to the service control manager; returns 0 or the
// operating-system error of the failed report.
class StatusReporter {
 public:
  virtual ~StatusReporter() = default;
  virtual std::uint32_t report(const StatusReport& report) = 0;
};

// The seam to the managed pipe server.
class PipeServer {
 public:
  using ListenerOutcome = common::Result<void, managed_v3::server::ListenerError>;
  using ListenerTask = common::async::Task<ListenerOutcome>;

  virtual ~PipeServer() = default;
  // Starts the server; returns the running listener task.
  virtual common::async::Awaitable<common::Result<ListenerTask, managed_v3::server::ListenerError>>
  start_server() = 0;
  // Asks the server to stop and waits until the core has ended and no apply task runs.
  virtual common::async::Awaitable<ListenerOutcome> shutdown_listener(bool retry_failed) = 0;
};

common::async::Awaitable<RunOutcome> run_service(StatusReporter& status,
                                                 common::async::StopChannel::Receiver& stop,
                                                 PipeServer& server);

// What the service main asks of the service control manager and of its own run time.
class ServiceMainSteps {
 public:
  virtual ~ServiceMainSteps() = default;
  // Registers the control handler; the reporter for the status handle it gives, or the
  // operating-system error of the registration.
  virtual common::Result<StatusReporter*, std::uint32_t> register_handler() = 0;
  // Builds the run time (ServiceStage 1102 when that fails), runs run_service on it to its end and
  // shuts the run time down.
  virtual RunOutcome run(StatusReporter& status) = 0;
};

// The service main from the registration to the stopped report: no report at all when the
// registration fails, start pending, the run, then stopped with the outcome's exit codes. The
// outcome, which a failed stopped report replaces; the caller logs a failure and ends the
// process with exit code 1.
RunOutcome serve(ServiceMainSteps& steps);

}  // namespace service
