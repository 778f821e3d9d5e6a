/*
 * Turns a prepared generation into a running, confirmed core, and ends that core again.
 * spawn_prepare_generation runs the blocking preparation through prepare_in_pool on the runtime's
 * blocking runner. launch_core spawns the core, moves it into the caller's locked slot as a
 * LaunchedCore, publishes it, creates its controller handle and polls readiness. wait_core_process
 * ends the slot's core, and reap_then_fail lets a failing launch call it on the way out. The
 * generation flag made at launch is shared with the controller handle, and the reap clears it.
 */
#include "managed_v3/runtime/core_launch.h"

#include <optional>
#include <utility>

#include "managed_v3/runtime/launched_core.h"

namespace managed_v3::runtime {
namespace {

common::async::Awaitable<PreparedResult> prepare_in_pool(
    std::shared_ptr<CorePlatform> platform, BlockingRunner runner,
    std::shared_ptr<const private_store::ServiceStore> store, ManagedRuntimeSpec spec,
    std::uint64_t generation) {
  if (!platform) co_return common::fail(ErrorCode::Internal);
  // The work owns everything it touches, so a caller torn down meanwhile leaves it nothing
  // dangling; a generation it still makes is released with it.
  auto outcome = std::make_shared<std::optional<PreparedResult>>();
  auto work = [platform, store = std::move(store), spec = std::move(spec), generation, outcome] {
    outcome->emplace(platform->prepare_generation(store, spec, generation));
  };
  // Without a runner the blocking preparation runs inline on the calling coroutine.
  if (runner) {
    std::function<void()> job = std::move(work);
    co_await runner(std::move(job));
  } else {
    work();
  }
  if (!*outcome) co_return common::fail(ErrorCode::Internal);
  co_return std::move(**outcome);
}

// Reaps the core after a failed cycle: the reap's own failure, else `code`.
common::async::Awaitable<RuntimeResult<>> reap_then_fail(CoreSlotGuard& slot, ErrorCode code) {
  // If the reap fails, its core_failed is returned; otherwise the caller's code is, for example
  // cancelled when the intent changed.
  auto reaped = co_await wait_core_process(slot);
  if (!reaped) co_return reaped;
  co_return common::fail(code);
}

}  // namespace

std::vector<std::string> collect_node_names(const std::vector<ManagedNode>& nodes) {
  std::vector<std::string> names;
  names.reserve(nodes.size());
  for (const auto& node : nodes) names.push_back(node.name());
  return names;
}

common::async::Task<PreparedResult> spawn_prepare_generation(
    const std::shared_ptr<ManagedRuntime>& runtime,
    std::shared_ptr<const private_store::ServiceStore> store, ManagedRuntimeSpec spec,
    std::uint64_t generation) {
  return common::async::Task<PreparedResult>::spawn(
      runtime->executor(),
      prepare_in_pool(runtime->core_platform(), runtime->blocking_runner(), std::move(store),
                      std::move(spec), generation),
      "prepare_generation");
}

common::async::Awaitable<RuntimeResult<>> launch_core(
    std::shared_ptr<ManagedRuntime> runtime, CoreSlotGuard& slot,
    std::unique_ptr<PreparedGeneration> generation, std::uint64_t epoch,
    std::shared_ptr<ApplyTicket> ticket) {
  ManagedRuntime& rt = *runtime;
  // Every early return below releases the generation, which deletes its folder.
  if (rt.intent_epoch() != epoch) co_return common::fail(ErrorCode::Cancelled);
  if (rt.generation() == kCounterMax) co_return common::fail(ErrorCode::Internal);
  const std::shared_ptr<CorePlatform> platform = rt.core_platform();
  if (!platform || !generation) co_return common::fail(ErrorCode::Internal);

  auto spawned = platform->spawn_core(*generation, rt.per_core_job());
  // Nothing was started here, so there is no core for the caller to reap.
  if (!spawned) co_return common::fail(ErrorCode::CoreFailed);

  const ManagedRuntimeSpec& spec = generation->spec();
  const std::uint16_t port = generation->controller_port();
  std::string secret = generation->secret();
  // These values are copied before `generation` is moved into the record; spec stays a reference
  // into the generation, which the record keeps alive.
  std::vector<std::string> names = collect_node_names(spec.nodes);
  const std::string selected_node = spec.selected_node;
  const bool rule_mode = spec.smart_split;
  const bool tun_mode = spec.tun;
  GenerationFlag flag = make_generation_flag();

  // From here the slot owns the core: whatever fails, the caller's reap ends it.
  slot->running.reset();
  auto record =
      std::make_unique<LaunchedCore>(std::move(generation), flag, std::move(spawned->child));
  LaunchedCore& launched = *record;
  slot->running = std::move(record);
  // The job result is checked only after the record is in the slot, so a core running without a
  // job is still reaped by the caller.
  if (!spawned->job) co_return common::fail(ErrorCode::CoreFailed);

  // A core that has already exited yields identity_rejected, which is handed to publish_core as
  // the outcome.
  auto process = launched.child().duplicate_live();
  RuntimeResult<std::shared_ptr<CoreTerminator>> outcome =
      process ? RuntimeResult<std::shared_ptr<CoreTerminator>>(*process)
              : RuntimeResult<std::shared_ptr<CoreTerminator>>(
                    common::fail(ErrorCode::IdentityRejected));
  if (auto published = publish_core(rt, epoch, std::move(outcome), flag); !published) {
    co_return published;
  }

  auto handle = controller::CoreHandle::create(port, *process, std::move(secret), flag,
                                               std::move(names), rt.shared_clock());
  if (!handle) co_return common::fail(ErrorCode::ControllerFailed);
  launched.set_core_handle(*handle);
  const std::shared_ptr<const controller::CoreHandle> core_handle = *handle;

  if (ticket) {
    // The apply ticket's waiter is given this generation's flag; a failed registration returns
    // with the core left in the slot for the caller's reap.
    if (auto registered = ticket->register_waiter(flag); !registered) co_return registered;
  }

  // The deadline is fixed once, 8 s from here; with 100 ms sleeps that allows at most about 80
  // attempts, fewer when attempts take time.
  const auto deadline = rt.clock().now() + kReadinessDeadline;
  for (;;) {
    if (ticket && ticket->is_cancelled()) co_return common::fail(ErrorCode::DeadlineExceeded);
    // A changed intent epoch before an attempt reaps the core at once, with cancelled.
    if (rt.intent_epoch() != epoch) co_return co_await reap_then_fail(slot, ErrorCode::Cancelled);
    LaunchedCore* current = launched_core(*slot);
    if (!current) co_return common::fail(ErrorCode::CoreFailed);
    // A failed exit query returns core_failed without a reap; a core seen to have exited is reaped
    // and reported as core_failed.
    auto exited = current->child().has_exited();
    if (!exited) co_return common::fail(ErrorCode::CoreFailed);
    if (*exited) co_return co_await reap_then_fail(slot, ErrorCode::CoreFailed);

    // A failed attempt only means "not ready yet"; its text is never reported.
    auto attempting = platform->confirm_ready(*core_handle, selected_node, rule_mode, tun_mode);
    auto attempt = co_await std::move(attempting);

    if (ticket && ticket->is_cancelled()) co_return common::fail(ErrorCode::DeadlineExceeded);
    // After an attempt, a changed epoch only clears the flag, so controller requests on this core
    // fail, and it leaves the reap to the caller.
    if (rt.intent_epoch() != epoch) {
      clear_generation_flag(flag);
      co_return common::fail(ErrorCode::Cancelled);
    }
    if (attempt) co_return RuntimeResult<>{};
    // When the deadline has passed, the core is reaped and the launch fails with
    // controller_failed.
    if (rt.clock().now() >= deadline) {
      co_return co_await reap_then_fail(slot, ErrorCode::ControllerFailed);
    }
    // A sleep that ends early means the task is being torn down.
    if (!co_await rt.clock().sleep(kReadinessPeriod)) co_return common::fail(ErrorCode::Cancelled);
  }
}

common::async::Awaitable<RuntimeResult<>> wait_core_process(CoreSlotGuard& slot) {
  // An empty slot has nothing to end and counts as success.
  if (!slot->running) co_return RuntimeResult<>{};
  LaunchedCore* core = launched_core(*slot);
  // A record of another kind is released without the process steps below.
  if (!core) {
    slot->running.reset();
    co_return RuntimeResult<>{};
  }
  // Every controller request still using this core fails at its next liveness check.
  clear_generation_flag(core->flag());
  auto exited = core->child().has_exited();
  if (!exited) co_return common::fail(ErrorCode::CoreFailed);
  if (!*exited) {
    // A core still running is terminated with exit code 1; one that has already exited goes
    // straight to the wait.
    if (!core->child().terminate(kTerminatedExitCode))
      co_return common::fail(ErrorCode::CoreFailed);
  }
  if (!co_await core->child().wait_exit()) co_return common::fail(ErrorCode::CoreFailed);
  slot->running.reset();
  co_return RuntimeResult<>{};
}

}  // namespace managed_v3::runtime
