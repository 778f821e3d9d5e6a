#pragma once
// What the listener and the connection handler need from one instance of the service's pipe,
// behind a narrow interface: the Windows layer adapts the real named-pipe instance, tests fake it.

#include <memory>

#include "common/async/asio.h"
#include "common/io_error.h"
#include "managed_v3/runtime/client.h"
#include "managed_v3/transport/byte_stream.h"

namespace managed_v3::server {

enum class ConnectOutcome {
  // A client is connected (also one that connected before the wait began).
  connected,
  // A client connected and closed its end before the wait began; the instance must be
  // disconnected before it can serve again.
  client_vanished,
};

// One server instance of the pipe: unconnected until connect() reports a client, then the byte
// stream of that one connection. Dropping it closes the instance.
class ServerInstance : public transport::ByteStream {
 public:
  // Waits for a client. Honours cancellation (the pending connect is cancelled).
  virtual common::async::Awaitable<common::IoResult<ConnectOutcome>> connect() = 0;
  // Ends the connection of a client (or forgets a client that has gone); an instance whose
  // client already left counts as disconnected.
  virtual common::IoResult<void> disconnect() = 0;
  // The verified client of the connected instance; null when it is not the install's client.
  // Blocking: it reads the client's process and image file.
  virtual std::shared_ptr<const runtime::Client> identify_client() = 0;
};

// Creates the instances that follow the first one.
class InstanceFactory {
 public:
  virtual ~InstanceFactory() = default;
  virtual common::IoResult<std::unique_ptr<ServerInstance>> create_instance() = 0;
};

}  // namespace managed_v3::server
