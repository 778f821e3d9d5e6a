/*
 * Adapts a PipeInstance to the ServerInstance interface. Reads, writes and cancel go to the
 * transport's pipe helpers, connect maps PipeConnect onto ConnectOutcome, disconnect accepts a
 * client that is already gone, and identify_client turns the pipe client's identity into a runtime
 * client. The factory and create_first_instance differ only in the first flag they pass, and both
 * box their result through wrap.
 */
#include "managed_v3/server/win/pipe_server_instance.h"

#include <windows.h>

#include "common/win/text.h"
#include "managed_v3/identity/win/client_identity.h"
#include "managed_v3/runtime/win/pipe_client.h"
#include "managed_v3/transport/win/pipe_io.h"

namespace managed_v3::server::win {
namespace {

// An error is passed on unchanged; a created instance is boxed as a ServerInstance.
common::IoResult<std::unique_ptr<ServerInstance>> wrap(common::IoResult<PipeInstance> created) {
  if (!created) return common::fail(std::move(created).error());
  return std::unique_ptr<ServerInstance>(std::make_unique<PipeServerInstance>(std::move(*created)));
}

}  // namespace

common::async::Awaitable<common::IoResult<std::size_t>> PipeServerInstance::read_some(
    std::span<char> buffer) {
  return transport::win::read_some(pipe_, buffer);
}

common::async::Awaitable<common::IoResult<std::size_t>> PipeServerInstance::write_some(
    std::span<const char> bytes) {
  return transport::win::write_some(pipe_, bytes);
}

void PipeServerInstance::cancel() {
  transport::win::cancel(pipe_);
}

common::async::Awaitable<common::IoResult<ConnectOutcome>> PipeServerInstance::connect() {
  auto connected = co_await server::connect(pipe_);
  if (!connected) co_return common::fail(std::move(connected).error());
  co_return *connected == PipeConnect::connected ? ConnectOutcome::connected
                                                 : ConnectOutcome::client_vanished;
}

common::IoResult<void> PipeServerInstance::disconnect() {
  if (::DisconnectNamedPipe(pipe_.native_handle())) return {};
  const DWORD error = ::GetLastError();
  // A client that is already gone leaves nothing to disconnect, so this counts as success.
  if (error == ERROR_PIPE_NOT_CONNECTED) return {};
  return common::fail(common::win::os_error("pipe_disconnect_failed", error));
}

std::shared_ptr<const runtime::Client> PipeServerInstance::identify_client() {
  auto identity = identity::identify_pipe_client(pipe_.native_handle());
  // Any failure to identify the client gives null, which callers treat as not the install's
  // client.
  if (!identity) return nullptr;
  return runtime::win::runtime_client(std::move(*identity));
}

common::IoResult<std::unique_ptr<ServerInstance>> PipeInstanceFactory::create_instance() {
  // Later instances must not ask for the first-instance flag: with the first instance open,
  // creation would fail.
  return wrap(detail::create_pipe_instance_with(create_, executor_, false));
}

common::IoResult<std::unique_ptr<ServerInstance>> create_first_instance(
    const common::async::Executor& executor, detail::CreateNamedPipeFunction create) {
  return wrap(detail::create_pipe_instance_with(create, executor, true));
}

}  // namespace managed_v3::server::win
