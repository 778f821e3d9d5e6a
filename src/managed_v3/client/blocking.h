#pragma once
// Blocking work of the installer's pipe client: the pipe opens and identity re-checks, which are
// chains of system calls that cannot be interrupted. A task waits for such a job with a time-out;
// when it stops waiting, the job is abandoned: it keeps its thread until its system calls return,
// and whatever it then produced is dropped on that thread (which closes any handle it opened).
// Nothing of an abandoned job ever reaches the run time again.
//
// A job holds only what it owns itself (copies and shared references), never a reference into
// the waiting task, so that it may outlive the task and the whole run time.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "common/async/asio.h"

namespace managed_v3::client {

class BlockingRunner {
 public:
  virtual ~BlockingRunner() = default;

  // Runs `job` away from the scheduler's thread and waits for it: true once it has run to its
  // end; false when the job could not be started or the wait was cancelled first (the job is
  // then abandoned). Honours Asio cancellation.
  virtual common::async::Awaitable<bool> run(std::function<void()> job) = 0;
};

// Runs `work` through the runner and hands back its value; none when the job was abandoned,
// could not start, or ended by an exception.
template <class R>
common::async::Awaitable<std::optional<R>> run_blocking(BlockingRunner& runner,
                                                        std::function<R()> work) {
  // The value lands in a slot that the job shares, so an abandoned job writes into memory of
  // its own and drops the value with the slot.
  auto slot = std::make_shared<std::optional<R>>();
  std::function<void()> job = [slot, work = std::move(work)] { slot->emplace(work()); };
  auto running = runner.run(std::move(job));
  const bool finished = co_await std::move(running);
  if (!finished || !slot->has_value()) co_return std::nullopt;
  co_return std::move(*slot);
}

// The real runner: every job gets a thread of its own, at most `max_threads` at a time. The
// runner must be destroyed on the scheduler's thread before its io_context; from then on
// nothing is delivered, and threads still inside a job finish on their own (detached) and drop
// what they produced. Destroying the runner never waits for a thread.
class ThreadBlockingRunner final : public BlockingRunner {
 public:
  ThreadBlockingRunner(common::async::asio::io_context& io, std::size_t max_threads);
  ~ThreadBlockingRunner() override;
  ThreadBlockingRunner(const ThreadBlockingRunner&) = delete;
  ThreadBlockingRunner& operator=(const ThreadBlockingRunner&) = delete;

  common::async::Awaitable<bool> run(std::function<void()> job) override;

  // Threads that are still inside a job, abandoned ones included.
  std::size_t busy_threads() const;

 private:
  struct Core;
  struct Job;
  std::shared_ptr<Core> core_;
};

}  // namespace managed_v3::client
