/*
 * Holds the service shell's platform-free logic. serve registers the handler, reports start
 * pending, runs the steps and then reports stopped with exit codes taken from the outcome.
 * run_service starts the pipe server and reports running. It then waits for whichever comes first,
 * the listener ending or a stop, and shuts the listener down in the order each case needs.
 */
#include "bin/service/service_host.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace service {

using common::fail;
using common::async::Awaitable;
using managed_v3::server::ListenerError;

std::string ControlGlueError::text() const {
  return "service control call failed (os error " + std::to_string(os_error) + ")";
}

std::string RunError::text() const {
  struct Visitor {
    std::string operator()(const ServiceStage& e) const { return e.text(); }
    std::string operator()(const ListenerError& e) const { return e.text(); }
    std::string operator()(const common::async::JoinError& e) const { return e.text(); }
    std::string operator()(const ControlGlueError& e) const { return e.text(); }
    std::string operator()(const std::string& e) const { return e; }
  };
  return std::visit(Visitor{}, value_);
}

StatusReport start_pending_report() {
  StatusReport r;
  r.current_state = kStateStartPending;
  r.checkpoint = 1;
  // Checkpoint 1 and a 15000 ms wait hint tell the service control manager how long the start may
  // take.
  r.wait_hint = 15000;
  return r;
}

StatusReport running_report() {
  StatusReport r;
  r.current_state = kStateRunning;
  r.controls_accepted = kAcceptStop;
  return r;
}

// Success leaves both exit codes at 0. A failure sets the Win32 code to service-specific and the
// service code to 1. That 1 is replaced by the stage code for a ServiceStage (for example 1103),
// or by the startup stage of a listener I/O error when one is known.
StatusReport stopped_report(const RunOutcome& outcome) {
  StatusReport r;
  r.current_state = kStateStopped;
  if (outcome.ok()) return r;
  r.win32_exit_code = kErrorServiceSpecificError;
  r.service_specific_exit_code = 1;
  const auto& value = outcome.error().value();
  if (const auto* stage = std::get_if<ServiceStage>(&value)) {
    r.service_specific_exit_code = stage->code;
  } else if (const auto* listener = std::get_if<ListenerError>(&value)) {
    if (const auto* io = listener->io_error()) {
      if (auto startup = managed_v3::server::startup_stage_of(*io))
        r.service_specific_exit_code = static_cast<std::uint32_t>(*startup);
    }
  }
  return r;
}

// Stop is answered and forwarded, interrogate is answered with no action, and any other control is
// refused as not implemented.
ControlDecision decide_control(std::uint32_t control) {
  switch (control) {
    case kControlStop:
      return {true, kNoError};
    case kControlInterrogate:
      return {false, kNoError};
    default:
      return {false, kErrorCallNotImplemented};
  }
}

Awaitable<RunOutcome> run_service(StatusReporter& status,
                                  common::async::StopChannel::Receiver& stop, PipeServer& server) {
  using namespace boost::asio::experimental::awaitable_operators;

  auto started = co_await server.start_server();
  if (!started) co_return fail(RunError(std::move(started).error()));
  PipeServer::ListenerTask listener = std::move(*started);

  // A failed running report still shuts the listener down and joins it, so the listener task does
  // not outlive the run.
  if (status.report(running_report()) != 0) {
    (void)co_await server.shutdown_listener(false);
    (void)co_await listener.join();
    co_return fail(RunError(ServiceStage{ServiceStage::kRunningReport}));
  }

  // Fixed order of checks: the listener task first, then the stop channel.
  bool stop_requested = false;
  // A stop already waiting wins without a race. Otherwise both waits race, and a listener still
  // unfinished after the race means the stop came first.
  if (!listener.finished()) {
    stop_requested = stop.try_receive();
    if (!stop_requested) {
      auto listener_ended = listener.wait();
      auto stop_received = stop.receive();
      auto either = std::move(listener_ended) || std::move(stop_received);
      (void)co_await std::move(either);
      if (!listener.finished()) stop_requested = true;
    }
  }

  // The listener ended on its own, which counts as an error even when it reports success. A join
  // failure is reported before the listener's own result.
  if (!stop_requested) {
    auto joined = co_await listener.join();
    (void)co_await server.shutdown_listener(false);
    if (!joined) co_return fail(RunError(std::move(joined).error()));
    if (joined->ok()) co_return fail(RunError::message("managed_listener_exited_unexpectedly"));
    co_return fail(RunError(std::move(*joined).error()));
  }

  // On a stop, the shutdown retries failures. Its error comes first, then the join's, then the
  // listener's, in deciding the outcome.
  auto shutdown = co_await server.shutdown_listener(true);
  auto joined = co_await listener.join();
  if (!shutdown) co_return fail(RunError(std::move(shutdown).error()));
  if (!joined) co_return fail(RunError(std::move(joined).error()));
  if (!joined->ok()) co_return fail(RunError(std::move(*joined).error()));
  co_return RunOutcome{};
}

RunOutcome serve(ServiceMainSteps& steps) {
  auto registered = steps.register_handler();
  if (!registered) return fail(RunError(ControlGlueError{registered.error()}));
  StatusReporter& status = **registered;

  RunOutcome outcome;
  if (status.report(start_pending_report()) != 0) {
    // The system's error is dropped: the stage says what failed.
    outcome = fail(RunError(ServiceStage{ServiceStage::kStartPendingReport}));
  } else {
    outcome = steps.run(status);
  }
  if (const std::uint32_t code = status.report(stopped_report(outcome)); code != 0)
    outcome = fail(RunError(ControlGlueError{code}));
  return outcome;
}

}  // namespace service
