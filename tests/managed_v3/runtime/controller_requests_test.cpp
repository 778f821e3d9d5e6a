// The controller-backed requests through the runtime: their gates and codes, against a scripted
// controller on loopback and a running core record in the core slot.
#include "managed_v3/runtime/controller_requests.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

#include "tests/managed_v3/controller/fake_core_process_view.h"
#include "tests/managed_v3/controller/scripted_core.h"
#include "tests/managed_v3/runtime/core_fakes.h"

namespace runtime_test {
namespace {

using managed_v3::Request;
using managed_v3::StateToken;
using managed_v3::controller::testing::ok_answer;
using managed_v3::controller::testing::ScriptedCore;
using managed_v3::controller::testing::SeenRequest;
using managed_v3::controller::testing::ServerScript;
using managed_v3::controller::testing::status_answer;

// Wraps a TrojanNode whose only set field is its endpoint name.
managed_v3::ManagedNode trojan(const std::string& name) {
  managed_v3::TrojanNode node;
  node.endpoint.name = name;
  return managed_v3::ManagedNode{node};
}

// Runs the runtime, the scripted core and the requests on one io_context, so each test steps the
// work itself with run, drain or finish.
class ControllerRequests : public ::testing::Test {
 protected:
  // The runtime uses kInstance and this fixture's executor; the spec lists alpha and beta with
  // alpha selected, which later tests check is still committed after refused selections.
  ControllerRequests() {
    RuntimeConfig config;
    config.service_instance = kInstance;
    config.executor = io_.get_executor();
    runtime_ = ManagedRuntime::create(std::move(config));
    spec_.schema = 2;
    spec_.nodes = {trojan("alpha"), trojan("beta")};
    spec_.selected_node = "alpha";
    // The lambda reads process_->pid at each call, so the TCP table follows whatever pid the fake
    // view holds at that moment.
    process_->table = [this]() -> common::IoResult<std::vector<managed_v3::controller::TcpRow>> {
      return core_.rows(process_->pid);
    };
  }

  // A committed core whose controller is the scripted one, and the lifecycle ready.
  void install_core() {
    // try_lock does not wait; the slot must be free here, or the assertion ends the setup.
    auto slot = runtime_->core_slot().try_lock();
    ASSERT_TRUE(slot);
    // The handle knows only alpha and beta, so a request for any other node is refused before the
    // core is contacted (see the gamma test).
    auto handle = managed_v3::controller::CoreHandle::create(
        core_.port(), process_, std::string(64, 'e'), flag_, {"alpha", "beta"},
        runtime_->shared_clock());
    ASSERT_TRUE(handle);
    // The running core wraps fake generation 1, the same generation flag as the handle, and a fake
    // child with pid 77.
    auto launched = std::make_unique<LaunchedCore>(
        std::make_unique<FakeGeneration>(folders_, spec_, 1), flag_,
        std::make_unique<FakeChild>(std::make_shared<FakeProcess>(77), false));
    launched->set_core_handle(*handle);
    (*slot)->running = std::move(launched);
    (*slot)->committed = spec_;
    // The slot is released before the lifecycle is recorded as Ready with no error and the
    // committed spec.
    slot->unlock();
    record_lifecycle(*runtime_, 0, Lifecycle::Ready, std::nullopt, &spec_);
  }

  // Reads the runtime's current generation and intent epoch, so a request built before a state
  // change carries a stale token.
  StateToken token() const {
    return StateToken{kInstance, runtime_->generation(), runtime_->intent_epoch()};
  }

  template <class Op>
  Request request(Op op) {
    // Every request built here passes the token gate unless the test edits `expected` afterwards.
    op.expected = token();
    Request r;
    r.value = std::move(op);
    return r;
  }

  // Spawns the request and runs handlers one at a time until a result exists or the context has no
  // work left.
  RuntimeResult<managed_v3::Reply> run(Request r) {
    std::optional<RuntimeResult<managed_v3::Reply>> result;
    boost::asio::co_spawn(
        io_,
        [&]() -> common::async::Awaitable<void> {
          auto operation = run_controller_request(runtime_, std::move(r));
          auto outcome = co_await std::move(operation);
          result.emplace(std::move(outcome));
        },
        boost::asio::detached);
    // A previous run that ran out of work leaves the context stopped; without restart, run_one
    // would return 0 at once.
    io_.restart();
    while (!result && io_.run_one() > 0) {
    }
    EXPECT_TRUE(result.has_value()) << "the request did not end";
    // Throws so the caller never dereferences an empty optional after the failed expectation.
    if (!result) throw std::runtime_error("the request did not end");
    return std::move(*result);
  }

  using Outcome = std::optional<RuntimeResult<managed_v3::Reply>>;

  // Starts the request; `out` holds its result once it has ended.
  void start(Request r, Outcome& out) {
    // `out` must outlive the spawned coroutine, which writes to it when the request ends.
    boost::asio::co_spawn(io_, run_into(runtime_, std::move(r), &out), boost::asio::detached);
  }

  // Runs everything that is ready without waiting for I/O: a request that has not ended then waits
  // for something else (the operation lock, or the core).
  void drain() {
    io_.restart();
    // poll runs only handlers that are already ready and never blocks, so the loop ends as soon as
    // every request is waiting.
    while (io_.poll() > 0) {
    }
  }

  // Runs until the request has ended; false when it did not end within the hang guard.
  bool finish(const Outcome& out) {
    io_.restart();
    // The hang guard of 10 seconds bounds the whole wait, and each run_one_for call waits at most
    // 10 ms.
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!out && std::chrono::steady_clock::now() < guard) {
      io_.run_one_for(std::chrono::milliseconds(10));
      // Restarting after each step keeps the context usable when it briefly runs out of work.
      io_.restart();
    }
    return out.has_value();
  }

  // Takes the runtime by value, so the coroutine holds its own reference instead of capturing the
  // fixture.
  static common::async::Awaitable<void> run_into(std::shared_ptr<ManagedRuntime> runtime,
                                                 Request request, Outcome* out) {
    auto operation = run_controller_request(std::move(runtime), std::move(request));
    auto outcome = co_await std::move(operation);
    out->emplace(std::move(outcome));
  }

  // "ok" on success; otherwise the error's wire name, so tests compare codes as strings.
  static std::string code_of(const RuntimeResult<managed_v3::Reply>& r) {
    if (r) return "ok";
    return std::string(managed_v3::wire_name(r.error()));
  }

  // Declared first, so it is constructed before core_, which needs it, and destroyed after every
  // member that uses it.
  boost::asio::io_context io_;
  ScriptedCore core_{io_};
  std::shared_ptr<managed_v3::controller::testing::FakeCoreProcessView> process_ =
      std::make_shared<managed_v3::controller::testing::FakeCoreProcessView>();
  GenerationFlag flag_ = make_generation_flag();
  std::shared_ptr<FakeFolders> folders_ = std::make_shared<FakeFolders>();
  std::shared_ptr<ManagedRuntime> runtime_;
  managed_v3::ManagedRuntimeSpec spec_;
};

// A probe of alpha; Catalog is the default priority.
managed_v3::ProbeNodeRequest probe(
    std::uint32_t timeout_ms,
    managed_v3::ProbePriority priority = managed_v3::ProbePriority::Catalog) {
  managed_v3::ProbeNodeRequest p;
  p.node = "alpha";
  p.timeout_ms = timeout_ms;
  p.priority = priority;
  return p;
}

TEST_F(ControllerRequests, OnlyTheSixVariantsAreServed) {
  Request status;
  status.value = managed_v3::StatusRequest{};
  // Runs without an installed core, so the variant check comes before the readiness gate.
  EXPECT_EQ(code_of(run(status)), "unsupported_protocol");
}

TEST_F(ControllerRequests, TheTokenIsComparedInstanceFirstThenIntentThenGeneration) {
  // Each step breaks one more field. Generation alone gives generation_conflict; adding the intent
  // gives intent_conflict; adding the instance gives instance_conflict. The instance is therefore
  // checked first and the generation last.
  install_core();
  auto r = request(managed_v3::ReadNodesRequest{});
  auto& expected = std::get<managed_v3::ReadNodesRequest>(r.value).expected;
  expected.generation = 9;
  EXPECT_EQ(code_of(run(r)), "generation_conflict");
  expected.intent_epoch = 9;
  EXPECT_EQ(code_of(run(r)), "intent_conflict");
  expected.service_instance = "other";
  EXPECT_EQ(code_of(run(r)), "instance_conflict");
  // No gate failure ever opens a connection to the core.
  EXPECT_EQ(core_.accepted(), 0u);
}

TEST_F(ControllerRequests, WithoutARunningCoreOrReadyLifecycleTheAnswerIsNotReady) {
  EXPECT_EQ(code_of(run(request(managed_v3::ReadMetricsRequest{}))), "not_ready");
  // A ready lifecycle is not enough without a core in the slot.
  record_lifecycle(*runtime_, 0, Lifecycle::Ready, std::nullopt, &spec_);
  EXPECT_EQ(code_of(run(request(managed_v3::ReadMetricsRequest{}))), "not_ready");
  install_core();
  // With a core installed, a Failed lifecycle is still not_ready.
  record_lifecycle(*runtime_, 0, Lifecycle::Failed, managed_v3::ErrorCode::CoreFailed, nullptr);
  EXPECT_EQ(code_of(run(request(managed_v3::CloseAllConnectionsRequest{}))), "not_ready");
  EXPECT_EQ(core_.accepted(), 0u);
}

TEST_F(ControllerRequests, AProbeTimeOutOutsideItsRangeIsAnInvalidSpecification) {
  // The gates come first.
  EXPECT_EQ(code_of(run(request(probe(499)))), "not_ready");
  install_core();
  core_.start(ok_answer(R"({"delay":87})"));
  // 499 and 60001 are refused and 500 is accepted, so 500 is the lower bound and 60001 is outside
  // the range.
  EXPECT_EQ(code_of(run(request(probe(499)))), "invalid_managed_spec");
  EXPECT_EQ(code_of(run(request(probe(60001)))), "invalid_managed_spec");
  auto probed = run(request(probe(500)));
  ASSERT_TRUE(probed);
  EXPECT_EQ(std::get<managed_v3::ProbeResult>(probed->value).delay_ms, 87u);
}

TEST_F(ControllerRequests, ABusyPermitPoolRefusesWithoutAskingTheCore) {
  install_core();
  core_.start(ok_answer(R"({"delay":5})"));
  // Holding a single permit from each pool makes both busy, so each of these pools allows one
  // request at a time.
  auto readiness = runtime_->readiness_probes().try_acquire();
  auto metrics = runtime_->metrics_reads().try_acquire();
  ASSERT_TRUE(readiness && metrics);
  EXPECT_EQ(code_of(run(request(probe(500, managed_v3::ProbePriority::Readiness)))), "busy");
  EXPECT_EQ(code_of(run(request(managed_v3::ReadMetricsRequest{}))), "busy");
  // Catalog probes use their own pool, so they still run; this is the only request in the first
  // part that reaches the core.
  EXPECT_EQ(code_of(run(request(probe(500, managed_v3::ProbePriority::Catalog)))), "ok");
  EXPECT_EQ(core_.accepted(), 1u);
  // Eight catalog probes may run at once: with seven held the eighth runs, with eight none does.
  std::vector<common::async::Semaphore::Permit> catalog;
  for (int held = 0; held < 7; ++held) {
    auto permit = runtime_->catalog_probes().try_acquire();
    ASSERT_TRUE(permit) << held;
    catalog.push_back(std::move(*permit));
  }
  EXPECT_EQ(code_of(run(request(probe(500, managed_v3::ProbePriority::Catalog)))), "ok");
  auto eighth = runtime_->catalog_probes().try_acquire();
  ASSERT_TRUE(eighth);
  EXPECT_EQ(code_of(run(request(probe(500, managed_v3::ProbePriority::Catalog)))), "busy");
  // Only the probe run with seven permits held reached the core; the refused one did not.
  EXPECT_EQ(core_.accepted(), 2u);
}

TEST_F(ControllerRequests, TheTokenAndThePermitAreRefusedWithoutWaitingForTheOperationLock) {
  install_core();
  auto metrics = runtime_->metrics_reads().try_acquire();
  ASSERT_TRUE(metrics);
  // Holding the core slot stands in for the operation lock being taken.
  auto held = runtime_->core_slot().try_lock();
  ASSERT_TRUE(held);
  // A stale token is a conflict even while its permit pool is busy.
  auto stale = request(managed_v3::ReadMetricsRequest{});
  std::get<managed_v3::ReadMetricsRequest>(stale.value).expected.intent_epoch = 9;
  Outcome conflict, busy;
  start(std::move(stale), conflict);
  start(request(managed_v3::ReadMetricsRequest{}), busy);
  // Both requests must end during drain, while the lock is still held, which shows the token and
  // permit checks come before the lock wait.
  drain();
  ASSERT_TRUE(conflict) << "the stale request waited for the operation lock";
  EXPECT_EQ(code_of(*conflict), "intent_conflict");
  ASSERT_TRUE(busy) << "the request without a permit waited for the operation lock";
  EXPECT_EQ(code_of(*busy), "busy");
}

TEST_F(ControllerRequests, AStateChangeWhileWaitingForTheOperationLockIsAConflict) {
  install_core();
  core_.start(status_answer(204));
  auto held = runtime_->core_slot().try_lock();
  ASSERT_TRUE(held);
  Outcome closed;
  start(request(managed_v3::CloseAllConnectionsRequest{}), closed);
  drain();
  // The request is still waiting for the lock it cannot get.
  ASSERT_FALSE(closed) << "did not wait for the operation lock";
  {
    // Stopping the current intent while the request waits makes its token stale once it gets the
    // lock.
    auto state = runtime_->lock_state();
    (void)stop_current_intent(*runtime_, state);
  }
  held.reset();
  ASSERT_TRUE(finish(closed));
  EXPECT_EQ(code_of(*closed), "intent_conflict");
  // The recheck after the lock refuses the request before it contacts the core.
  EXPECT_EQ(core_.accepted(), 0u);
}

TEST_F(ControllerRequests, ASelectionIsNotCommittedAfterAStateChangeWhileItWaitsForTheLock) {
  install_core();
  std::optional<common::async::AsyncMutex<CoreSlot>::Guard> held;
  // Taking the lock on the PUT makes the later commit step wait behind this test.
  core_.route([this, &held](const SeenRequest& r) -> ServerScript {
    if (r.line == "PUT /proxies/GLOBAL") {
      // The operation lock is free again once the gates are passed: an apply takes it now.
      held = runtime_->core_slot().try_lock();
      return status_answer(204);
    }
    ServerScript read_back = ok_answer(R"({"now":"beta"})");
    // The core sees the connection close only when the read-back is over, so the loop below can
    // stop at that point.
    read_back.hold_open = true;  // the close tells that the request is over
    return read_back;
  });
  managed_v3::SelectNodeRequest select;
  select.node = "beta";
  Outcome selected;
  start(request(select), selected);
  io_.restart();
  // Runs until the read-back is over; if the request ends first, `held` may not be set and the
  // assertion reports it.
  while (!core_.saw_close() && !selected && io_.run_one_for(std::chrono::seconds(10)) > 0) {
  }
  ASSERT_TRUE(held) << "the lock was not free after the gates";
  drain();
  ASSERT_FALSE(selected) << "the commit did not wait for the operation lock";
  {
    auto state = runtime_->lock_state();
    (void)stop_current_intent(*runtime_, state);
  }
  held.reset();
  ASSERT_TRUE(finish(selected));
  // The state changed while the commit waited, so it is refused and the committed selection stays
  // alpha.
  EXPECT_EQ(code_of(*selected), "intent_conflict");
  auto slot = runtime_->core_slot().try_lock();
  ASSERT_TRUE(slot);
  EXPECT_EQ((*slot)->committed->selected_node, "alpha");
}

TEST_F(ControllerRequests, ASelectionIsNotCommittedWhenTheCoreHasLeftTheSlot) {
  install_core();
  core_.route([this](const SeenRequest& r) -> ServerScript {
    if (r.line == "PUT /proxies/GLOBAL") {
      // The request does not hold the lock during the PUT, so try_lock here succeeds and empties
      // the running core.
      auto slot = runtime_->core_slot().try_lock();
      if (slot) (*slot)->running.reset();
      return status_answer(204);
    }
    return ok_answer(R"({"now":"beta"})");
  });
  managed_v3::SelectNodeRequest select;
  select.node = "beta";
  // The commit sees no running core and answers not_ready instead of committing beta.
  EXPECT_EQ(code_of(run(request(select))), "not_ready");
  auto slot = runtime_->core_slot().try_lock();
  ASSERT_TRUE(slot);
  EXPECT_EQ((*slot)->committed->selected_node, "alpha");
}

TEST_F(ControllerRequests, ANodeListFollowsTheCommittedSpecification) {
  install_core();
  core_.route([](const SeenRequest& r) {
    if (r.line == "GET /proxies/GLOBAL") return ok_answer(R"({"now":"alpha"})");
    return ok_answer(
        R"({"proxies":{"alpha":{"history":[{"delay":12,"time":null}]},"beta":{"history":[]}}})");
  });
  auto nodes = run(request(managed_v3::ReadNodesRequest{}));
  ASSERT_TRUE(nodes) << code_of(nodes);
  const auto& view = std::get<managed_v3::NodesView>(nodes->value);
  // The view lists the spec's two nodes in spec order; alpha's delay comes from its history entry.
  ASSERT_EQ(view.nodes.size(), 2u);
  EXPECT_EQ(view.nodes[0].name, "alpha");
  EXPECT_EQ(view.nodes[0].delay_ms, 12u);
  EXPECT_EQ(view.selected_node, "alpha");
}

TEST_F(ControllerRequests, ASwitchedNodeIsCommittedAndRecorded) {
  install_core();
  std::string now = "alpha";
  // The PUT switches the value returned by later GETs, so the read-back confirms beta.
  core_.route([&now](const SeenRequest& r) -> ServerScript {
    if (r.line == "PUT /proxies/GLOBAL") {
      now = "beta";
      return status_answer(204);
    }
    return ok_answer(R"({"now":")" + now + "\"}");
  });
  managed_v3::SelectNodeRequest select;
  select.node = "beta";
  auto selected = run(request(select));
  ASSERT_TRUE(selected) << code_of(selected);
  EXPECT_EQ(std::get<managed_v3::Status>(selected->value).selected_node, "beta");
  auto slot = runtime_->core_slot().try_lock();
  ASSERT_TRUE(slot);
  EXPECT_EQ((*slot)->committed->selected_node, "beta");
}

TEST_F(ControllerRequests, ANodeOutsideTheRunningCoreIsAControllerFailure) {
  install_core();
  managed_v3::SelectNodeRequest select;
  select.node = "gamma";
  // gamma is not among the handle's names, so the request is refused without a connection.
  EXPECT_EQ(code_of(run(request(select))), "controller_failed");
  EXPECT_EQ(core_.accepted(), 0u);
}

TEST_F(ControllerRequests, AStateChangeWhileTheCoreAnswersVoidsTheReply) {
  install_core();
  // The state changes while the core is answering, so the reply, though successful, is voided by
  // the check after the answer.
  core_.route([this](const SeenRequest&) {
    auto state = runtime_->lock_state();
    (void)stop_current_intent(*runtime_, state);
    return status_answer(200);
  });
  EXPECT_EQ(code_of(run(request(managed_v3::CloseAllConnectionsRequest{}))), "intent_conflict");
}

TEST_F(ControllerRequests, AnAbandonedRequestGivesItsPermitBack) {
  install_core();
  ServerScript slow = ok_answer(R"({"up":1,"down":2})");
  // A 30-second delay keeps the request in flight while the test cancels it.
  slow.delay = std::chrono::seconds(30);
  core_.start(slow);
  boost::asio::cancellation_signal abandon;
  bool ended = false;
  boost::asio::co_spawn(
      io_,
      [&]() -> common::async::Awaitable<void> {
        Request metrics = request(managed_v3::ReadMetricsRequest{});
        auto operation = run_controller_request(runtime_, std::move(metrics));
        (void)co_await std::move(operation);
      },
      boost::asio::bind_cancellation_slot(abandon.slot(),
                                          [&](std::exception_ptr) { ended = true; }));
  io_.restart();
  // Stops once the core has received the request, while the metrics permit is held.
  while (core_.requests().empty() && !ended && io_.run_one() > 0) {
  }
  ASSERT_FALSE(ended) << "the request ended before it reached the core";
  EXPECT_EQ(runtime_->metrics_reads().available_permits(), 0u);
  // A terminal cancellation abandons the request; the permit must come back as the coroutine
  // unwinds.
  abandon.emit(boost::asio::cancellation_type::terminal);
  while (!ended && io_.run_one() > 0) {
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(runtime_->metrics_reads().available_permits(), 1u);
}

}  // namespace
}  // namespace runtime_test
