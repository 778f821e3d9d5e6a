#include "managed_v3/runtime/apply_task.h"

#include <optional>
#include <utility>

#include "managed_v3/policy/spec_validation.h"
#include "managed_v3/runtime/core_launch.h"
#include "managed_v3/runtime/supervision.h"

namespace managed_v3::runtime {
namespace {

// How the steps ended, before the status is taken.
struct ApplyEnd {
  // A bare code instead of an ApplyResult.
  std::optional<ErrorCode> bare;
  ApplyOutcome outcome = ApplyOutcome::Stopped;
  // The result's error when it is not the status's (validation and the preserve paths).
  std::optional<ErrorCode> error;
  bool error_from_status = false;
  // A committed core runs for the apply epoch and needs a supervisor.
  bool supervise = false;
};

ApplyEnd bare(ErrorCode code) {
  ApplyEnd end;
  end.bare = code;
  return end;
}

ApplyEnd with_error(ApplyOutcome outcome, ErrorCode code) {
  ApplyEnd end;
  end.outcome = outcome;
  end.error = code;
  return end;
}

ApplyEnd with_status_error(ApplyOutcome outcome, bool supervise) {
  ApplyEnd end;
  end.outcome = outcome;
  end.error_from_status = true;
  end.supervise = supervise;
  return end;
}

class ApplyRun {
 public:
  ApplyRun(std::shared_ptr<ManagedRuntime> runtime, std::shared_ptr<ApplyTicket> ticket,
           ManagedRuntimeSpec spec)
      : runtime_(std::move(runtime)),
        rt_(*runtime_),
        ticket_(std::move(ticket)),
        epoch_(ticket_->expected().intent_epoch),
        spec_(std::move(spec)) {}

  std::uint64_t epoch() const { return epoch_; }

  common::async::Awaitable<ApplyEnd> steps() {
    const StateToken& expected = ticket_->expected();
    // The token gate, without locks.
    if (expected.service_instance != rt_.service_instance()) {
      co_return bare(ErrorCode::InstanceConflict);
    }
    if (expected.intent_epoch != rt_.intent_epoch()) co_return bare(ErrorCode::IntentConflict);
    if (expected.generation != rt_.generation()) co_return bare(ErrorCode::GenerationConflict);
    if (!ticket_->check_cancelled()) co_return bare(ErrorCode::DeadlineExceeded);

    auto validated = policy::validate_spec(std::move(spec_));
    if (!validated) co_return with_error(ApplyOutcome::PreservedPrevious, validated.error());
    spec_ = std::move(*validated);

    record(Lifecycle::Preparing, std::nullopt, nullptr);
    std::shared_ptr<const private_store::ServiceStore> store;
    {
      auto slot = co_await rt_.core_slot().lock();
      if (!slot) co_return bare(ErrorCode::Cancelled);
      store = rt_.store();
    }

    PreparedResult prepared = common::fail(ErrorCode::Internal);
    if (rt_.generation() != kCounterMax) {
      auto preparation =
          spawn_prepare_generation(runtime_, std::move(store), spec_, rt_.generation() + 1);
      auto joined = co_await preparation.join();
      // This task itself is being torn down.
      if (!joined && joined.error().cancelled) co_return bare(ErrorCode::Cancelled);
      // A preparation that ended abnormally counts as internal.
      if (joined) prepared = std::move(*joined);
    }
    // Every end from here to the launch releases the prepared generation with its folder.
    if (rt_.intent_epoch() != epoch_) co_return bare(ErrorCode::Cancelled);
    if (prepared && !ticket_->check_cancelled())
      prepared = common::fail(ErrorCode::DeadlineExceeded);
    if (!prepared) {
      const ErrorCode code = prepared.error();
      if (!co_await take_slot()) co_return bare(ErrorCode::Cancelled);
      if (rt_.intent_epoch() != epoch_) co_return bare(ErrorCode::Cancelled);
      // The old core runs on untouched.
      preserve_record(code);
      co_return with_error(ApplyOutcome::PreservedPrevious, code);
    }
    std::unique_ptr<PreparedGeneration> generation = std::move(*prepared);

    if (auto token = check_state_token(rt_, expected); !token) co_return bare(token.error());
    auto retiring = await_core_slot(runtime_, epoch_, false);
    if (!co_await std::move(retiring)) co_return bare(ErrorCode::Cancelled);
    // Held from here to the task's end.
    if (!co_await take_slot()) co_return bare(ErrorCode::Cancelled);
    if (rt_.intent_epoch() != epoch_) co_return bare(ErrorCode::Cancelled);

    RuntimeResult<> unchanged = ticket_->check_cancelled();
    if (unchanged) unchanged = check_state_token(rt_, expected);
    if (!unchanged) {
      preserve_record(unchanged.error());
      ApplyEnd end = with_error(ApplyOutcome::PreservedPrevious, unchanged.error());
      // The old supervisor was retired above; the core it watched still runs.
      end.supervise = slot().running && slot().committed;
      co_return end;
    }

    // Committing: the old core is about to be stopped.
    previous_ = std::move(slot().committed);
    slot().committed.reset();
    record(Lifecycle::Committing, std::nullopt, nullptr);
    if (auto stopped = co_await wait_core_process(*slot_); !stopped) {
      record(Lifecycle::Failed, stopped.error(), nullptr);
      co_return bare(stopped.error());
    }
    if (rt_.intent_epoch() != epoch_) co_return bare(ErrorCode::Cancelled);

    RuntimeResult<> launched = common::fail(ErrorCode::DeadlineExceeded);
    if (ticket_->check_cancelled()) {
      auto launching = launch_core(runtime_, *slot_, std::move(generation), epoch_, ticket_);
      launched = co_await std::move(launching);
      if (launched) {
        launched = commit_generation(rt_, *slot_, *ticket_, spec_);
        if (launched) co_return with_status_error(ApplyOutcome::Ready, true);
      }
    }
    // A generation never launched (the ticket was cancelled) is released here.
    generation.reset();
    co_return co_await recover(launched.error());
  }

  // Gives the operation lock back; the steps hold it from their commit on.
  void release_slot() { slot_.reset(); }

 private:
  // The new core failed with `failure`: reap it, then restore the previous specification or end
  // with nothing running.
  common::async::Awaitable<ApplyEnd> recover(ErrorCode failure) {
    if (auto reaped = co_await wait_core_process(*slot_); !reaped) {
      record(Lifecycle::Failed, reaped.error(), nullptr);
      co_return bare(reaped.error());
    }
    if (rt_.intent_epoch() != epoch_) co_return bare(ErrorCode::Cancelled);
    if (!previous_) {
      slot().committed.reset();
      record(Lifecycle::Failed, failure, nullptr);
      co_return with_status_error(ApplyOutcome::Stopped, false);
    }

    record(Lifecycle::Restoring, failure, &*previous_);
    if (rt_.generation() == kCounterMax) {
      slot().committed.reset();
      record(Lifecycle::Failed, ErrorCode::Internal, nullptr);
      co_return bare(ErrorCode::Internal);
    }
    auto preparation =
        spawn_prepare_generation(runtime_, rt_.store(), *previous_, rt_.generation() + 1);
    auto joined = co_await preparation.join();
    if (!joined && joined.error().cancelled) co_return bare(ErrorCode::Cancelled);
    if (!joined) {
      record(Lifecycle::Failed, ErrorCode::Internal, nullptr);
      co_return bare(ErrorCode::Internal);
    }
    if (*joined) {
      auto restoring = launch_core(runtime_, *slot_, std::move(**joined), epoch_, nullptr);
      auto restored = co_await std::move(restoring);
      if (restored && rt_.intent_epoch() == epoch_) {
        slot().committed = *previous_;
        ticket_->finish();
        // No commit record: this ready record takes its place.
        record(Lifecycle::Ready, failure, &*previous_);
        co_return with_status_error(ApplyOutcome::RestoredPrevious, true);
      }
    }

    if (auto reaped = co_await wait_core_process(*slot_); !reaped) {
      record(Lifecycle::Failed, reaped.error(), nullptr);
      co_return bare(reaped.error());
    }
    slot().committed.reset();
    // The first launch's failure, not the restore's.
    record(Lifecycle::Failed, failure, nullptr);
    co_return with_status_error(ApplyOutcome::Stopped, false);
  }

  common::async::Awaitable<bool> take_slot() {
    auto slot = co_await rt_.core_slot().lock();
    if (!slot) co_return false;
    slot_.emplace(std::move(*slot));
    co_return true;
  }

  CoreSlot& slot() { return **slot_; }

  void record(Lifecycle lifecycle, std::optional<ErrorCode> error, const ManagedRuntimeSpec* spec) {
    record_lifecycle(rt_, epoch_, lifecycle, error, spec);
  }

  // The apply gives up before touching the old core: the lifecycle says what still runs.
  void preserve_record(ErrorCode code) {
    const CoreSlot& current = slot();
    if (!current.running) {
      record(Lifecycle::Stopped, code, nullptr);
    } else if (!current.committed) {
      record(Lifecycle::Failed, code, nullptr);
    } else {
      record(Lifecycle::Ready, code, &*current.committed);
    }
  }

  std::shared_ptr<ManagedRuntime> runtime_;
  ManagedRuntime& rt_;
  std::shared_ptr<ApplyTicket> ticket_;
  const std::uint64_t epoch_;
  ManagedRuntimeSpec spec_;
  std::optional<ManagedRuntimeSpec> previous_;
  std::optional<CoreSlotGuard> slot_;
};

}  // namespace

common::async::Awaitable<RuntimeResult<ApplyResult>> run_apply(
    std::shared_ptr<ManagedRuntime> runtime, ApplyAdmission admission, ManagedRuntimeSpec spec) {
  if (!runtime || !admission.ticket()) co_return common::fail(ErrorCode::Internal);
  // Started as a task, the body would otherwise begin inside its starter, which may hold a plain
  // lock that the first steps take.
  const auto executor = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(executor, common::async::use_awaitable);
  ApplyRun run(runtime, admission.ticket(), std::move(spec));
  const ApplyEnd end = co_await run.steps();

  RuntimeResult<ApplyResult> result = common::fail(ErrorCode::Internal);
  if (end.bare) {
    result = common::fail(*end.bare);
  } else {
    // Taken after the last record.
    Status status = current_status(*runtime);
    std::optional<ErrorCode> error = end.error_from_status ? status.error : end.error;
    result = ApplyResult{end.outcome, std::move(status), error};
  }
  run.release_slot();
  if (end.supervise) spawn_supervisor(runtime, run.epoch());
  admission.release();
  co_return result;
}

common::async::Awaitable<RuntimeResult<ApplyResult>> run_apply(
    std::shared_ptr<ManagedRuntime> runtime, std::shared_ptr<ApplyTicket> ticket,
    common::async::Semaphore::Permit permit, ManagedRuntimeSpec spec) {
  return run_apply(std::move(runtime), ApplyAdmission(std::move(ticket), std::move(permit)),
                   std::move(spec));
}

}  // namespace managed_v3::runtime
