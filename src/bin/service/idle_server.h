#pragma once
// The smallest honest pipe server: a listener task that does nothing until shutdown is asked,
// and then ends successfully. It stands in until the managed pipe server is linked.

#include <memory>

#include "bin/service/service_host.h"
#include "common/async/event.h"

namespace service {

class IdleServer final : public PipeServer {
 public:
  explicit IdleServer(common::async::Executor executor)
      : executor_(executor), stop_(std::make_shared<common::async::Event>(executor)) {}

  common::async::Awaitable<common::Result<ListenerTask, managed_v3::server::ListenerError>>
  start_server() override {
    auto stop = stop_;
    co_return ListenerTask::spawn(
        executor_,
        [stop]() -> common::async::Awaitable<ListenerOutcome> {
          co_await stop->wait();
          co_return ListenerOutcome{};
        }(),
        "listener");
  }

  common::async::Awaitable<ListenerOutcome> shutdown_listener(bool) override {
    stop_->set();
    co_return ListenerOutcome{};
  }

 private:
  common::async::Executor executor_;
  std::shared_ptr<common::async::Event> stop_;
};

}  // namespace service
