#pragma once
// Counting permit pools that bound concurrent controller requests. A permit is taken without
// waiting and given back when it is dropped, however the request ends.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

#include "managed_v3/protocol/request.h"

namespace managed_v3::controller {

class PermitPool {
  struct State {
    explicit State(std::size_t permits) : free(permits) {}
    std::atomic<std::size_t> free;
  };

 public:
  class Permit {
   public:
    Permit(Permit&& other) noexcept : state_(std::move(other.state_)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

   private:
    friend class PermitPool;
    explicit Permit(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void release() {
      if (state_) state_->free.fetch_add(1);
      state_.reset();
    }
    std::shared_ptr<State> state_;
  };

  explicit PermitPool(std::size_t permits) : state_(std::make_shared<State>(permits)) {}

  // A permit, or none when all are taken.
  std::optional<Permit> try_acquire() {
    std::size_t free = state_->free.load();
    while (free > 0) {
      if (state_->free.compare_exchange_weak(free, free - 1)) return Permit(state_);
    }
    return std::nullopt;
  }

  std::size_t available() const { return state_->free.load(); }

 private:
  std::shared_ptr<State> state_;
};

// The pools of the runtime: 8 catalog probes, 1 readiness probe and 1 metrics read at once.
struct ControllerPermits {
  PermitPool catalog_probes{8};
  PermitPool readiness_probes{1};
  PermitPool metrics_reads{1};

  PermitPool& for_probe(ProbePriority priority) {
    return priority == ProbePriority::Catalog ? catalog_probes : readiness_probes;
  }
};

}  // namespace managed_v3::controller
