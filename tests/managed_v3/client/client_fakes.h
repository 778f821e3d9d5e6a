#pragma once
// Scripted stand-ins for the pipe client's system side: a pipe opener whose pipes are answered
// by a function of the decoded request (or stay silent), and blocking runners that run a job at
// once or never. Single-threaded: everything runs on the test's scheduler.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/async/asio.h"
#include "common/async/event.h"
#include "common/async/manual_clock.h"
#include "managed_v3/client/blocking.h"
#include "managed_v3/client/errors.h"
#include "managed_v3/client/verified_pipe.h"
#include "managed_v3/protocol/reply_json.h"
#include "managed_v3/protocol/request_json.h"
#include "managed_v3/transport/byte_stream.h"
#include "tests/common/test_scheduler.h"

namespace test_support {

using managed_v3::client::ClientError;
using managed_v3::client::ClientResult;

// Runs every job on the spot, on the scheduler's thread.
class InlineRunner final : public managed_v3::client::BlockingRunner {
 public:
  common::async::Awaitable<bool> run(std::function<void()> job) override {
    ++jobs;
    job();
    co_return true;
  }
  std::size_t jobs = 0;
};

// Starts no job and waits until its wait is cancelled: a system call that never returns.
class StuckRunner final : public managed_v3::client::BlockingRunner {
 public:
  common::async::Awaitable<bool> run(std::function<void()> job) override {
    held.push_back(std::move(job));
    common::async::Event never(co_await common::async::asio::this_coro::executor);
    co_await never.wait();
    co_return false;
  }
  std::vector<std::function<void()>> held;
};

// A 4-byte little-endian length and the body.
inline std::string frame_of(std::string_view body) {
  std::string out;
  const auto n = static_cast<std::uint32_t>(body.size());
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  out.append(body);
  return out;
}

// The reply frame the service itself would write for an envelope.
inline std::string reply_frame(const managed_v3::ResponseEnvelope& envelope) {
  auto body = managed_v3::encode_response_envelope(envelope, 8 * 1024 * 1024);
  return frame_of(body.ok() ? *body : std::string());
}

// What the scripted server sends back on one connection: raw bytes (usually one frame), or
// nothing at all (it stays silent until the client gives up).
using Answer = std::optional<std::string>;
using Responder = std::function<Answer(const managed_v3::RequestEnvelope& request)>;

class ScriptedStream final : public managed_v3::transport::ByteStream {
 public:
  ScriptedStream(const common::async::Executor& executor, Responder respond,
                 std::function<void(const managed_v3::RequestEnvelope&)> seen,
                 bool stall_writes = false)
      : wake_(executor, std::chrono::steady_clock::time_point::max()),
        respond_(std::move(respond)),
        seen_(std::move(seen)),
        stall_writes_(stall_writes) {}

  common::async::Awaitable<common::IoResult<std::size_t>> read_some(
      std::span<char> buffer) override {
    // Until the request is in, and for a silent server until the read is cut short.
    while (!cancelled_ && (!answered_ || !answer_)) {
      co_await wake_.async_wait(common::async::as_tuple_awaitable);
      auto state = co_await common::async::asio::this_coro::cancellation_state;
      if (state.cancelled() != common::async::asio::cancellation_type::none) break;
    }
    if (!answered_ || !answer_) {
      co_return common::fail(common::io_error(common::IoErrorKind::other, "read cut short"));
    }
    // The server closes its end after the answer.
    const std::size_t n = std::min(buffer.size(), answer_->size() - offset_);
    std::copy_n(answer_->data() + offset_, n, buffer.data());
    offset_ += n;
    co_return n;
  }

  common::async::Awaitable<common::IoResult<std::size_t>> write_some(
      std::span<const char> bytes) override {
    // A server that takes nothing: the write waits until it is cut short.
    while (stall_writes_ && !cancelled_) {
      co_await wake_.async_wait(common::async::as_tuple_awaitable);
      auto state = co_await common::async::asio::this_coro::cancellation_state;
      if (state.cancelled() != common::async::asio::cancellation_type::none) break;
    }
    if (stall_writes_) {
      co_return common::fail(common::io_error(common::IoErrorKind::other, "write cut short"));
    }
    written_.append(bytes.data(), bytes.size());
    if (!answered_ && written_.size() >= 4) {
      std::uint32_t n = 0;
      for (int i = 0; i < 4; ++i)
        n |= std::uint32_t(static_cast<unsigned char>(written_[i])) << (8 * i);
      if (written_.size() >= 4 + std::size_t{n}) {
        auto request = managed_v3::decode_request_envelope(written_.substr(4, n));
        if (request) {
          seen_(*request);
          answer_ = respond_(*request);
        }
        answered_ = true;
        wake_.cancel();
      }
    }
    co_return bytes.size();
  }

  void cancel() override {
    cancelled_ = true;
    wake_.cancel();
  }

 private:
  common::async::asio::steady_timer wake_;
  Responder respond_;
  std::function<void(const managed_v3::RequestEnvelope&)> seen_;
  std::string written_;
  bool answered_ = false;
  Answer answer_;
  std::size_t offset_ = 0;
  bool cancelled_ = false;
  bool stall_writes_ = false;
};

// The scripted server behind every pipe the opener hands out.
struct ScriptedServer {
  // Called before each open with the attempt's number (from 1); a failure fails the open.
  std::function<ClientResult<void>(int attempt)> open = [](int) { return ClientResult<void>{}; };
  Responder respond = [](const managed_v3::RequestEnvelope&) { return Answer(); };
  // Every re-check of a pipe's server; its number counts from 1 over all pipes.
  std::function<ClientResult<void>(int check)> recheck = [](int) { return ClientResult<void>{}; };
  // Every pipe's server takes no bytes at all.
  bool stall_writes = false;

  int opens = 0;
  int checks = 0;
  int pipes_alive = 0;
  std::vector<managed_v3::RequestEnvelope> requests;
};

class ScriptedPipe final : public managed_v3::client::VerifiedPipe {
 public:
  explicit ScriptedPipe(std::shared_ptr<ScriptedServer> server) : server_(std::move(server)) {
    ++server_->pipes_alive;
  }
  ~ScriptedPipe() override { --server_->pipes_alive; }

  std::function<ClientResult<void>()> server_check() const override {
    return [server = server_] { return server->recheck(++server->checks); };
  }
  common::IoResult<void> attach(const common::async::Executor& executor) override {
    auto server = server_;
    stream_ = std::make_unique<ScriptedStream>(
        executor, [server](const auto& request) { return server->respond(request); },
        [server](const auto& request) { server->requests.push_back(request); },
        server->stall_writes);
    return {};
  }
  managed_v3::transport::ByteStream& stream() override { return *stream_; }

 private:
  std::shared_ptr<ScriptedServer> server_;
  std::unique_ptr<ScriptedStream> stream_;
};

class ScriptedOpener final : public managed_v3::client::PipeOpener {
 public:
  explicit ScriptedOpener(std::shared_ptr<ScriptedServer> server) : server_(std::move(server)) {}

  ClientResult<std::unique_ptr<managed_v3::client::VerifiedPipe>> open(
      std::u16string_view expected_binary_path) override {
    last_expected = std::u16string(expected_binary_path);
    if (auto opened = server_->open(++server_->opens); !opened) {
      return common::fail(std::move(opened).error());
    }
    return std::unique_ptr<managed_v3::client::VerifiedPipe>(
        std::make_unique<ScriptedPipe>(server_));
  }
  std::u16string last_expected;

 private:
  std::shared_ptr<ScriptedServer> server_;
};

// Runs a client operation to its end on the scheduler, moving the clock by `step` (10 ms unless a
// test plays a machine that wakes late) whenever nothing else can run. An operation still running
// after a minute of clock time is aborted and fails the test.
template <class T>
T run_with_clock(TestScheduler& scheduler, common::async::ManualClock& clock,
                 common::async::Awaitable<T> operation,
                 common::async::Clock::Duration step = std::chrono::milliseconds(10)) {
  using namespace std::chrono_literals;
  auto started = scheduler.start(std::move(operation));
  const auto begin = clock.now();
  while (scheduler.run(), !started.ended()) {
    if (clock.now() - begin > 60s) {
      ADD_FAILURE() << "the operation never ended";
      started.abort();
      scheduler.run();
      return managed_v3::client::fail_text("never_ended");
    }
    clock.advance(step);
  }
  if (!started.has_value()) return managed_v3::client::fail_text("never_ended");
  return std::move(started.value());
}

// The failure of a pipe open with a Windows error.
inline ClientError open_failure(std::uint32_t code) {
  return ClientError(
      managed_v3::client::PipeConnectError{common::io_error(common::IoErrorKind::other, "", code)});
}

}  // namespace test_support
