#include "managed_v3/client/service_client.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "common/async/select.h"
#include "managed_v3/client/reply_reader.h"
#include "managed_v3/client/request_writer.h"
#include "managed_v3/client/response_checks.h"
#include "managed_v3/policy/bounded_writer.h"
#include "managed_v3/policy/frame_errors.h"
#include "managed_v3/policy/json_nesting.h"
#include "managed_v3/transport/frame.h"

namespace managed_v3::client {
namespace {

namespace asio = common::async::asio;
using common::async::Awaitable;

common::Failure<ClientError> start_timeout() {
  return fail_text(kStartTimeoutText);
}

common::Failure<ClientError> unverified() {
  return fail_text(kPipeOpenUnverifiedText);
}

bool passed(ServiceClient& client, const std::optional<Instant>& deadline) {
  return deadline && client.system().clock.now() >= *deadline;
}

// A blocking job waited for at most 5 s: its value, or none when the time passed first or the
// job ended without one. A job left behind drops its late value itself.
template <class R>
Awaitable<std::optional<R>> blocking_step(ClientSystem& system, std::function<R()> work) {
  auto running = run_blocking<R>(system.blocking, std::move(work));
  auto limit = system.clock.sleep(kBlockingStepLimit);
  auto racing = common::async::select(std::move(running), std::move(limit));
  auto raced = co_await std::move(racing);
  if (!raced || raced->index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(*raced));
}

// One open attempt; a late result closes the pipe it opened.
Awaitable<ClientResult<PipePtr>> open_attempt(ServiceClient& client) {
  std::function<ClientResult<PipePtr>()> work = [opener = client.system().opener,
                                                 path = client.expected_binary_path()] {
    return opener->open(path);
  };
  auto opening = blocking_step<ClientResult<PipePtr>>(client.system(), std::move(work));
  auto opened = co_await std::move(opening);
  if (!opened) co_return unverified();
  co_return std::move(*opened);
}

// Sleeps for `duration` and then cuts the stream's pending read or write short. Does nothing
// when its wait is cancelled first.
Awaitable<void> expire_stream(common::async::Clock& clock, Duration duration,
                              transport::ByteStream& stream) {
  auto slept = co_await clock.sleep(duration);
  if (slept.ok()) stream.cancel();
}

}  // namespace

std::optional<std::uint64_t> ServiceClient::take_request_id() {
  std::uint64_t current = next_request_id_.load();
  do {
    if (current == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  } while (!next_request_id_.compare_exchange_weak(current, current + 1));
  return current;
}

Awaitable<ClientResult<PipePtr>> connect(ServiceClient& client, std::optional<Instant> deadline) {
  common::async::Clock& clock = client.system().clock;
  if (passed(client, deadline)) co_return start_timeout();
  Instant retry_until = clock.now() + kConnectRetryWindow;
  if (deadline && *deadline < retry_until) retry_until = *deadline;

  PipePtr pipe;
  for (;;) {
    auto opening = open_attempt(client);
    auto attempt = co_await std::move(opening);
    if (attempt) {
      pipe = std::move(*attempt);
      break;
    }
    // Only a pipe without a listening instance, or with every instance busy, is worth waiting
    // for; the window ends early rather than overshoot.
    if (!attempt.error().is_retryable_open_failure()) co_return common::fail(attempt.error());
    if (clock.now() + kConnectRetryPause >= retry_until) co_return common::fail(attempt.error());
    auto paused = co_await clock.sleep(kConnectRetryPause);
    if (!paused) co_return unverified();
    if (clock.now() >= retry_until) co_return common::fail(attempt.error());
  }

  if (auto attached = pipe->attach(co_await asio::this_coro::executor); !attached) {
    co_return common::fail(ClientError(std::move(attached).error()));
  }
  if (passed(client, deadline)) co_return start_timeout();
  auto rechecking = recheck_server(client, std::move(pipe));
  auto rechecked = co_await std::move(rechecking);
  if (!rechecked) co_return common::fail(std::move(rechecked).error());
  if (passed(client, deadline)) co_return start_timeout();
  co_return std::move(*rechecked);
}

Awaitable<ClientResult<PipePtr>> recheck_server(ServiceClient& client, PipePtr pipe) {
  auto checking = blocking_step<ClientResult<void>>(client.system(), pipe->server_check());
  auto checked = co_await std::move(checking);
  if (!checked) co_return unverified();
  if (!*checked) co_return common::fail(std::move(*checked).error());
  co_return std::move(pipe);
}

Awaitable<ClientResult<ResponseEnvelope>> exchange(ServiceClient& client, VerifiedPipe& pipe,
                                                   const RequestEnvelope& envelope,
                                                   std::optional<Instant> deadline,
                                                   std::size_t reply_limit) {
  if (passed(client, deadline)) co_return start_timeout();

  // The whole request is built before anything is written, so an oversized or badly nested one
  // never touches the pipe.
  policy::BoundedWriter writer(kMaxRequestBody);
  if (!write_request_envelope(writer, envelope).ok() ||
      !policy::check_json_nesting(writer.text()).ok()) {
    co_return common::fail(ClientError(policy::invalid_frame()));
  }
  if (passed(client, deadline))
    co_return common::fail(ClientError(policy::request_deadline_exceeded()));

  // The write limit runs on the client's clock, like every other time of the request. The read
  // has no limit of its own: the request bounds the whole exchange by its time-out, which began
  // before the write and so always ends first.
  common::async::Clock& clock = client.system().clock;
  const std::string body = std::move(writer).take();
  auto writing = transport::write_frame(pipe.stream(), body, clock, clock.now() + kWriteLimit);
  auto written = co_await std::move(writing);
  if (!written) co_return common::fail(ClientError(std::move(written).error()));

  const std::size_t limit = std::min(reply_limit, transport::kMaxFrameBody);
  auto reading = transport::read_frame(pipe.stream(), limit, clock, transport::kNoDeadline);
  auto read = co_await std::move(reading);
  if (!read) co_return common::fail(ClientError(std::move(read).error()));
  auto reply = read_response_envelope(*read);
  if (!reply) co_return common::fail(ClientError(policy::invalid_frame()));
  co_return std::move(*reply);
}

Awaitable<ClientResult<ResponseEnvelope>> request(ServiceClient& client, Request op,
                                                  Duration request_timeout,
                                                  std::optional<Instant> deadline,
                                                  std::size_t reply_limit) {
  common::async::Clock& clock = client.system().clock;
  if (passed(client, deadline)) co_return start_timeout();
  const auto request_id = client.take_request_id();
  if (!request_id) co_return fail_text(kRequestIdExhaustedText);
  const bool is_probe = op.action() == RequestAction::ProbeNode;
  const RequestEnvelope envelope{kProtocolVersion, *request_id, std::move(op)};

  ClientResult<PipePtr> connected = unverified();
  if (deadline) {
    // Abandoning the connect at the deadline drops whatever it opened.
    auto expiry = clock.sleep_until(*deadline);
    auto connecting = connect(client, deadline);
    auto racing = common::async::select(std::move(expiry), std::move(connecting));
    auto raced = co_await std::move(racing);
    if (!raced || raced->index() != 1) co_return start_timeout();
    connected = std::move(std::get<1>(*raced));
  } else {
    auto connecting = connect(client, deadline);
    connected = co_await std::move(connecting);
  }
  if (!connected) co_return common::fail(std::move(connected).error());
  PipePtr pipe = std::move(*connected);

  // The exchange as a whole within the request's time-out; when the time-out comes first the
  // pending read or write is cut short and the request may already have reached the service.
  auto expiry = expire_stream(clock, request_timeout, pipe->stream());
  auto exchanging = exchange(client, *pipe, envelope, deadline, reply_limit);
  auto racing = common::async::select(std::move(expiry), std::move(exchanging));
  auto raced = co_await std::move(racing);
  if (!raced || raced->index() != 1) {
    co_return fail_text(policy::kDeadlineText);
  }
  auto reply = std::move(std::get<1>(*raced));
  if (!reply) co_return common::fail(std::move(reply).error());

  auto rechecking = recheck_server(client, std::move(pipe));
  auto rechecked = co_await std::move(rechecking);
  if (!rechecked) co_return common::fail(std::move(rechecked).error());
  rechecked->reset();

  if (!is_probe && passed(client, deadline)) co_return start_timeout();
  if (auto valid = validate_response(*reply, *request_id); !valid) {
    co_return common::fail(std::move(valid).error());
  }
  co_return std::move(*reply);
}

}  // namespace managed_v3::client
