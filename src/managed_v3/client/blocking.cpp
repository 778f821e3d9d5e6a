#include "managed_v3/client/blocking.h"

#include <mutex>

#include "common/async/event.h"
#include "common/detached_thread.h"

namespace managed_v3::client {

namespace asio = common::async::asio;

// Shared by the runner and its threads; outlives both. Under `mutex`: whether results may
// still be delivered (the run time is alive) and how many threads are inside a job.
struct ThreadBlockingRunner::Core {
  std::mutex mutex;
  asio::io_context* io = nullptr;  // null once the runner is gone
  std::size_t busy = 0;
  std::size_t max_threads = 0;
};

// One job's state. `abandoned` is guarded by the core's mutex; `finished` and `waiter` are
// touched only on the scheduler's thread.
struct ThreadBlockingRunner::Job {
  bool abandoned = false;
  bool finished = false;
  common::async::Event* waiter = nullptr;
};

ThreadBlockingRunner::ThreadBlockingRunner(asio::io_context& io, std::size_t max_threads)
    : core_(std::make_shared<Core>()) {
  core_->io = &io;
  core_->max_threads = max_threads;
}

ThreadBlockingRunner::~ThreadBlockingRunner() {
  const std::lock_guard lock(core_->mutex);
  core_->io = nullptr;
}

std::size_t ThreadBlockingRunner::busy_threads() const {
  const std::lock_guard lock(core_->mutex);
  return core_->busy;
}

common::async::Awaitable<bool> ThreadBlockingRunner::run(std::function<void()> work) {
  auto job = std::make_shared<Job>();
  {
    const std::lock_guard lock(core_->mutex);
    if (core_->io == nullptr || core_->busy >= core_->max_threads) co_return false;
    ++core_->busy;
  }
  const bool started =
      common::start_detached([core = core_, job, work = std::move(work)]() mutable {
        try {
          work();
        } catch (...) {
          // A job that throws ends without a result; run_blocking reports none.
        }
        // What the job produced, if abandoned, goes here, on this thread.
        work = nullptr;
        const std::lock_guard lock(core->mutex);
        --core->busy;
        if (core->io == nullptr || job->abandoned) return;
        asio::post(*core->io, [job] {
          job->finished = true;
          if (job->waiter != nullptr) job->waiter->set();
        });
      });
  if (!started) {
    const std::lock_guard lock(core_->mutex);
    --core_->busy;
    co_return false;
  }

  common::async::Event done(co_await asio::this_coro::executor);
  // Leaving the wait in any way (also when the task is torn down while suspended) either finds
  // the job finished or abandons it.
  struct Leave {
    std::shared_ptr<Core> core;
    std::shared_ptr<Job> job;
    ~Leave() {
      job->waiter = nullptr;
      if (job->finished) return;
      const std::lock_guard lock(core->mutex);
      job->abandoned = true;
    }
  } leave{core_, job};
  job->waiter = &done;
  if (job->finished) co_return true;
  const bool woken = co_await done.wait();
  co_return woken && job->finished;
}

}  // namespace managed_v3::client
