#pragma once
// The ticket that ties one admitted apply to the connection waiting for it, and the admission that
// owns the ticket together with the apply permit.

#include <memory>
#include <mutex>

#include "common/async/async_lock.h"
#include "common/async/semaphore.h"
#include "managed_v3/runtime/generation_flag.h"
#include "managed_v3/runtime/managed_runtime.h"

namespace managed_v3::runtime {

class ApplyTicket {
 public:
  explicit ApplyTicket(StateToken expected) : expected_(std::move(expected)) {}
  ApplyTicket(const ApplyTicket&) = delete;
  ApplyTicket& operator=(const ApplyTicket&) = delete;

  // The state token the apply request expected.
  const StateToken& expected() const { return expected_; }

  // deadline_exceeded once the connection gave up waiting.
  RuntimeResult<> check_cancelled() const;
  // The connection gave up waiting: unless the apply has finished, mark the ticket cancelled and
  // give up the generation of a core being launched for it.
  void cancel();
  // The apply has ended: mark the ticket finished and drop the waiter.
  void finish();
  // A launch for this apply makes its generation flag the waiter; a ticket already cancelled gives
  // that generation up at once and answers deadline_exceeded.
  RuntimeResult<> register_waiter(GenerationFlag flag);

  bool is_cancelled() const;
  bool is_finished() const;

 private:
  friend RuntimeResult<> commit_generation(ManagedRuntime&,
                                           common::async::AsyncMutex<CoreSlot>::Guard&,
                                           ApplyTicket&, const ManagedRuntimeSpec&);
  void finish_locked();

  const StateToken expected_;
  mutable std::mutex mutex_;
  bool cancelled_ = false;
  bool finished_ = false;
  GenerationFlag waiter_;
};

// One admitted apply: the ticket and the apply permit. Releasing it (also when the apply task is
// dropped before it ever ran) finishes the ticket and returns the permit.
class ApplyAdmission {
 public:
  ApplyAdmission(std::shared_ptr<ApplyTicket> ticket, common::async::Semaphore::Permit permit)
      : ticket_(std::move(ticket)), permit_(std::move(permit)) {}
  ApplyAdmission(ApplyAdmission&& other) noexcept = default;
  ApplyAdmission& operator=(ApplyAdmission&& other) noexcept {
    if (this != &other) {
      release();
      ticket_ = std::move(other.ticket_);
      permit_ = std::move(other.permit_);
    }
    return *this;
  }
  ApplyAdmission(const ApplyAdmission&) = delete;
  ApplyAdmission& operator=(const ApplyAdmission&) = delete;
  ~ApplyAdmission() { release(); }

  const std::shared_ptr<ApplyTicket>& ticket() const { return ticket_; }
  bool holds_permit() const { return permit_.held(); }

  void release() {
    if (auto ticket = std::move(ticket_)) ticket->finish();
    permit_.release();
  }

 private:
  std::shared_ptr<ApplyTicket> ticket_;
  common::async::Semaphore::Permit permit_;
};

// Takes the apply permit without waiting and checks the expected token; busy while another apply
// runs, a shutdown is recorded or a stop is under way. Called without the state lock.
RuntimeResult<ApplyAdmission> open_apply_ticket(ManagedRuntime& runtime,
                                                const StateToken& expected);

// Commits the generation an apply launched once it is ready: stores the specification as the
// committed one, moves the lifecycle to ready and finishes the ticket. deadline_exceeded when the
// ticket was cancelled, cancelled when the intent epoch moved on. The caller holds the core slot.
RuntimeResult<> commit_generation(ManagedRuntime& runtime,
                                  common::async::AsyncMutex<CoreSlot>::Guard& core_slot,
                                  ApplyTicket& ticket, const ManagedRuntimeSpec& spec);

}  // namespace managed_v3::runtime
