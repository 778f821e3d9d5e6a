/*
 * Adapts the service's lifecycle log to the runtime's sink interface. Each record is forwarded as
 * its generation, intent epoch, lifecycle and error.
 */
#pragma once
// The runtime's lifecycle sink over the service's lifecycle log.

#include <memory>

#include "managed_v3/private_store/lifecycle_log.h"
#include "managed_v3/runtime/lifecycle_sink.h"

namespace managed_v3::runtime {

class LifecycleLogSink final : public LifecycleSink {
 public:
  explicit LifecycleLogSink(std::shared_ptr<private_store::LifecycleLog> log)
      : log_(std::move(log)) {}

  void append(const LifecycleRecord& record) override {
    // With no log, the record is dropped silently.
    if (log_) log_->append(record.generation, record.intent_epoch, record.lifecycle, record.error);
  }

  const std::shared_ptr<private_store::LifecycleLog>& log() const { return log_; }

 private:
  std::shared_ptr<private_store::LifecycleLog> log_;
};

}  // namespace managed_v3::runtime
