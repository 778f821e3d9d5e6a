#pragma once
// Where the runtime appends its lifecycle records: the service's lifecycle log, adapted to this
// narrow interface. An append never fails its caller.

#include <cstdint>
#include <optional>

#include "managed_v3/protocol/reply.h"

namespace managed_v3::runtime {

struct LifecycleRecord {
  std::uint64_t generation = 0;
  std::uint64_t intent_epoch = 0;
  Lifecycle lifecycle = Lifecycle::Stopped;
  std::optional<ErrorCode> error;
  bool operator==(const LifecycleRecord&) const = default;
};

class LifecycleSink {
 public:
  virtual ~LifecycleSink() = default;
  virtual void append(const LifecycleRecord& record) = 0;
};

}  // namespace managed_v3::runtime
