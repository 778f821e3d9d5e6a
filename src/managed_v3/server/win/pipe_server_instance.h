#pragma once
// The real named-pipe instance behind the server's narrow instance interface.

#include <memory>

#include "common/async/asio.h"
#include "managed_v3/server/server_instance.h"
#include "managed_v3/server/win/pipe_instance.h"

namespace managed_v3::server::win {

class PipeServerInstance final : public ServerInstance {
 public:
  explicit PipeServerInstance(PipeInstance pipe) : pipe_(std::move(pipe)) {}

  common::async::Awaitable<common::IoResult<std::size_t>> read_some(
      std::span<char> buffer) override;
  common::async::Awaitable<common::IoResult<std::size_t>> write_some(
      std::span<const char> bytes) override;
  void cancel() override;

  common::async::Awaitable<common::IoResult<ConnectOutcome>> connect() override;
  // DisconnectNamedPipe; a client that has already gone (233) counts as disconnected.
  common::IoResult<void> disconnect() override;
  // The install's client executable at the other end, or null.
  std::shared_ptr<const runtime::Client> identify_client() override;

 private:
  PipeInstance pipe_;
};

// Instances after the first one, on the given run time. The system's call is a parameter so
// that tests can see what each instance asks for.
class PipeInstanceFactory final : public InstanceFactory {
 public:
  explicit PipeInstanceFactory(common::async::Executor executor,
                               detail::CreateNamedPipeFunction create = &::CreateNamedPipeW)
      : executor_(std::move(executor)), create_(create) {}
  common::IoResult<std::unique_ptr<ServerInstance>> create_instance() override;

 private:
  common::async::Executor executor_;
  detail::CreateNamedPipeFunction create_;
};

// The first instance of the service's life: fails when any instance of the name exists.
common::IoResult<std::unique_ptr<ServerInstance>> create_first_instance(
    const common::async::Executor& executor,
    detail::CreateNamedPipeFunction create = &::CreateNamedPipeW);

}  // namespace managed_v3::server::win
