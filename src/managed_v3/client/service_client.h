#pragma once
// The installer's client of the service: one request per proven connection, with deadlines and
// limits, and a reply that is decoded and validated before the caller sees it.
//
//   connect        opens a VerifiedPipe on a blocking thread (5 s per attempt), retrying a pipe
//                  that does not exist yet or is busy for up to 2 s, then re-checks its server;
//   exchange       writes one request frame (within 2 s) and reads one reply frame;
//   request        takes a request id, connects, exchanges within the request's time-out,
//                  re-checks the server, validates.
//
// The deadline is an instant of the client's clock: it is checked before, between and after the
// steps. Every time limit (the frame write, the exchange, the blocking steps, the retry pauses) is
// measured on that clock too.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/async/asio.h"
#include "common/async/clock.h"
#include "managed_v3/client/blocking.h"
#include "managed_v3/client/errors.h"
#include "managed_v3/client/verified_pipe.h"
#include "managed_v3/protocol/reply.h"
#include "managed_v3/protocol/request.h"

namespace managed_v3::client {

using Instant = common::async::Clock::Instant;
using Duration = common::async::Clock::Duration;

inline constexpr std::chrono::seconds kBlockingStepLimit{5};
inline constexpr std::chrono::seconds kConnectRetryWindow{2};
inline constexpr std::chrono::milliseconds kConnectRetryPause{50};
inline constexpr std::chrono::seconds kWriteLimit{2};
inline constexpr std::size_t kMaxRequestBody = 8 * 1024 * 1024;

// What the client reaches the system through; shared by every request of a client.
struct ClientSystem {
  common::async::Clock& clock;
  BlockingRunner& blocking;
  // Shared with the blocking jobs, which may outlive the client.
  std::shared_ptr<PipeOpener> opener;
};

// The client of one verification: the binary the pipe's server must run, and the request-id
// counter, which starts at 1 and only grows, also across failed requests.
class ServiceClient {
 public:
  ServiceClient(std::u16string expected_binary_path, ClientSystem system,
                std::uint64_t first_request_id = 1)
      : expected_binary_path_(std::move(expected_binary_path)),
        system_(std::move(system)),
        next_request_id_(first_request_id) {}
  ServiceClient(const ServiceClient&) = delete;
  ServiceClient& operator=(const ServiceClient&) = delete;

  const std::u16string& expected_binary_path() const { return expected_binary_path_; }
  ClientSystem& system() { return system_; }

  // The next request id; none once the counter holds the largest 64-bit value (it then stays).
  std::optional<std::uint64_t> take_request_id();

 private:
  std::u16string expected_binary_path_;
  ClientSystem system_;
  std::atomic<std::uint64_t> next_request_id_{1};
};

using PipePtr = std::unique_ptr<VerifiedPipe>;

// A proven, attached and re-checked connection. Fails with "verified_v3_start_timeout" when the
// deadline is reached before or after the open or its re-check, "pipe_open_unverified" when a
// blocking step does not end within 5 s, the PipeConnectError of the last attempt, or the
// failure of a check.
common::async::Awaitable<ClientResult<PipePtr>> connect(ServiceClient& client,
                                                        std::optional<Instant> deadline);

// Re-checks the pipe's server on a blocking thread (within 5 s) and gives the pipe back; a pipe
// that fails the check, or whose check does not end in time, is dropped.
common::async::Awaitable<ClientResult<PipePtr>> recheck_server(ServiceClient& client, PipePtr pipe);

// Writes one request frame (within 2 s) and reads one reply frame, within `reply_limit` (capped
// at 8 MiB). The read waits as long as the reply takes: `request` bounds the whole exchange.
common::async::Awaitable<ClientResult<ResponseEnvelope>> exchange(ServiceClient& client,
                                                                  VerifiedPipe& pipe,
                                                                  const RequestEnvelope& envelope,
                                                                  std::optional<Instant> deadline,
                                                                  std::size_t reply_limit);

// One request on a fresh connection, its reply validated against the request.
common::async::Awaitable<ClientResult<ResponseEnvelope>> request(ServiceClient& client, Request op,
                                                                 Duration request_timeout,
                                                                 std::optional<Instant> deadline,
                                                                 std::size_t reply_limit);

}  // namespace managed_v3::client
