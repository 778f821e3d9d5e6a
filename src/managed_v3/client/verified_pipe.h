#pragma once
// The installer's connection to the service pipe, proven to be served by the running service,
// as the portable client sees it. The Win32 side (managed_v3/client/win) opens
// "\\.\pipe\zelvor-service-v3" and proves that the process serving that very pipe instance is
// the running "zelvor_service", LocalSystem, started from the expected binary; tests give
// scripted pipes.
//
// A VerifiedPipe is used for one request: opened and proven on a blocking thread, attached to
// the run time, re-checked, used for one exchange, re-checked again, and dropped, which closes
// the connection and every handle of its proof.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/async/asio.h"
#include "common/io_error.h"
#include "managed_v3/client/errors.h"
#include "managed_v3/transport/byte_stream.h"

namespace managed_v3::client {

class VerifiedPipe {
 public:
  virtual ~VerifiedPipe() = default;

  // The re-check of the server: still running, still the pipe's server, still the service's
  // running process. Runs on a blocking thread; the returned check keeps alive whatever it
  // needs, so it may outlive this pipe (the connection then stays open until it returns).
  // Fails with "service_identity_rejected".
  virtual std::function<ClientResult<void>()> server_check() const = 0;

  // Registers the pipe with the run time's input/output driver. Called once, on the scheduler's
  // thread, before stream() is used.
  virtual common::IoResult<void> attach(const common::async::Executor& executor) = 0;

  // The attached connection.
  virtual transport::ByteStream& stream() = 0;
};

class PipeOpener {
 public:
  virtual ~PipeOpener() = default;

  // Opens the service pipe and proves its server. Blocking; runs on a blocking thread, possibly
  // while an earlier, abandoned open is still running. Fails with a PipeConnectError when the
  // pipe cannot be opened, else with "service_identity_rejected" or another failure of a check.
  virtual ClientResult<std::unique_ptr<VerifiedPipe>> open(
      std::u16string_view expected_binary_path) = 0;
};

}  // namespace managed_v3::client
