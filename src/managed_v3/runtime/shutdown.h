#pragma once
// The runtime's shutdown: one operation whose outcome several waiters share. Requesting it
// records it (from then on every apply, stop, renew and controller request is answered busy),
// stops the core and starts a completion task that waits until the core's end is recorded and
// no apply task runs any more.

#include <cstdint>
#include <memory>
#include <optional>

#include "common/async/asio.h"
#include "managed_v3/runtime/managed_runtime.h"

namespace managed_v3::runtime {

// What the start of a shutdown captured for its completion.
struct ShutdownStart {
  // The intent epoch whose core end completes the stop.
  std::uint64_t target_epoch = 0;
  // A stop was already under way: its end is awaited instead of running the watcher again.
  bool already_stopping = false;
  // The intent advance failed: this is the outcome, nothing is awaited for the core.
  std::optional<ErrorCode> advance_error;
};

// Records a shutdown, or joins the one recorded unless retry_failed asks to replace a failed or
// abandoned one; returns a receiver of its outcome.
ShutdownReceiver request_shutdown(const std::shared_ptr<ManagedRuntime>& runtime,
                                  bool retry_failed);

// The completion task that request_shutdown starts.
common::async::Awaitable<void> complete_shutdown(std::shared_ptr<ManagedRuntime> runtime,
                                                 ShutdownChannel::Sender sender,
                                                 ShutdownStart start);

// Waits until the outcome is no longer pending: ok, or its error code (internal when the
// completion disappeared without publishing).
common::async::Awaitable<RuntimeResult<>> await_runtime_stopped(ShutdownReceiver receiver);

}  // namespace managed_v3::runtime
