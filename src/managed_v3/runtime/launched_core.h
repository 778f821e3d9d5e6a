#pragma once
// The record of one started core, as the launch puts it into the core slot.

#include <memory>

#include "managed_v3/controller/core_handle.h"
#include "managed_v3/runtime/core_platform.h"
#include "managed_v3/runtime/core_slot.h"
#include "managed_v3/runtime/generation_flag.h"

namespace managed_v3::runtime {

class LaunchedCore final : public RunningCore {
 public:
  LaunchedCore(std::unique_ptr<PreparedGeneration> generation, GenerationFlag flag,
               std::unique_ptr<CoreChild> child)
      : generation_(std::move(generation)), flag_(std::move(flag)), child_(std::move(child)) {}

  // Members are released in reverse order: the child first (ending a core that still runs, then
  // its job), then the references, and the generation folder last, once nothing runs from it.
  ~LaunchedCore() override = default;

  CoreChild& child() const { return *child_; }
  const PreparedGeneration& generation() const { return *generation_; }
  const GenerationFlag& flag() const { return flag_; }
  const std::shared_ptr<const controller::CoreHandle>& core_handle() const { return handle_; }
  void set_core_handle(std::shared_ptr<const controller::CoreHandle> handle) {
    handle_ = std::move(handle);
  }

 private:
  std::unique_ptr<PreparedGeneration> generation_;
  GenerationFlag flag_;
  std::shared_ptr<const controller::CoreHandle> handle_;
  std::unique_ptr<CoreChild> child_;
};

// The slot's running core as launched here; null when the slot is empty (or, never in the
// service, holds a record of another kind).
inline LaunchedCore* launched_core(const CoreSlot& slot) {
  return dynamic_cast<LaunchedCore*>(slot.running.get());
}

}  // namespace managed_v3::runtime
