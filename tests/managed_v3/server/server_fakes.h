/*
 * The test and each FakeInstance share an InstanceState: the server owns and destroys the
 * instance, the test keeps the state and reads its counters and closed flag. connect waits on the
 * state's watch channel until the test sets a peer and maps the peer kind to an outcome or an
 * error; a successful disconnect clears the peer so the same state can be arrived at again.
 * FakeFactory appends every state to a shared vector, so the last entry is the instance created
 * most recently. ScriptedOperations hands out callables that capture its own address, and its
 * tasks wait on one gate until the test queues a result and calls release.
 */
#pragma once
// Fakes for the pipe server's tests: pipe instances over in-memory streams whose clients the test
// connects by hand, an instance factory that records every instance, scripted runtime operations,
// and request and reply frames written and read with an independent JSON library.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/async/watch.h"
#include "managed_v3/server/operations.h"
#include "managed_v3/server/server_instance.h"
#include "managed_v3/transport/memory_stream.h"
#include "tests/managed_v3/runtime/runtime_harness.h"

namespace server_test {

using namespace runtime_test;
using Json = nlohmann::ordered_json;
using managed_v3::server::ConnectOutcome;

// What the test sees of one instance, also after the server has dropped it.
struct InstanceState {
  // Reads wait for more input instead of reporting end, so a connection with nothing pushed stays
  // open until cancelled or the input is marked to end.
  explicit InstanceState(const common::async::Executor& executor) : stream(executor) {
    stream.set_end_after_input(false);
  }
  // none means no client yet; connect keeps waiting while the peer is none.
  enum class Peer { none, connected, vanished, failing };

  managed_v3::transport::MemoryStream stream;
  Peer peer = Peer::none;
  std::shared_ptr<const Client> client;
  bool disconnect_fails = false;
  int disconnects = 0;
  int identifications = 0;
  bool closed = false;
  // Only changes of this counter matter: each arrive bumps it to wake a pending connect.
  common::async::Watch<int>::Sender changed = common::async::Watch<int>::channel(0).first;

  // A client arrives (also when nobody waits yet).
  void arrive(Peer how, std::shared_ptr<const Client> who = nullptr) {
    peer = how;
    client = std::move(who);
    // Incrementing always changes the value, so a second arrival of the same kind still wakes the
    // waiter.
    changed.send(changed.borrow() + 1);
  }
};

class FakeInstance final : public managed_v3::server::ServerInstance {
 public:
  explicit FakeInstance(std::shared_ptr<InstanceState> state) : state_(std::move(state)) {}
  // Destruction by the server is how tests observe an instance as closed.
  ~FakeInstance() override { state_->closed = true; }

  common::async::Awaitable<common::IoResult<std::size_t>> read_some(
      std::span<char> buffer) override {
    return state_->stream.read_some(buffer);
  }
  common::async::Awaitable<common::IoResult<std::size_t>> write_some(
      std::span<const char> bytes) override {
    return state_->stream.write_some(bytes);
  }
  void cancel() override { state_->stream.cancel(); }

  common::async::Awaitable<common::IoResult<ConnectOutcome>> connect() override {
    // Holds the state in the coroutine frame, so the code after the wait reads it through a local
    // copy rather than through the instance.
    auto state = state_;
    auto changes = state->changed.subscribe();
    auto arrived = co_await changes.wait_for(
        [&state](int) { return state->peer != InstanceState::Peer::none; });
    // The wait ended without a peer being set, so connect reports an interrupted error.
    if (!arrived)
      co_return common::fail(common::io_error(common::IoErrorKind::interrupted, "cancelled"));
    switch (state->peer) {
      case InstanceState::Peer::connected:
        co_return ConnectOutcome::connected;
      case InstanceState::Peer::vanished:
        co_return ConnectOutcome::client_vanished;
      // failing ends here; none cannot remain after a successful wait.
      default:
        co_return common::fail(common::io_error(common::IoErrorKind::other, "pipe_connect_failed"));
    }
  }
  // Counts every call, failed ones included; success resets the peer so the next connect on this
  // instance waits for a new arrival, as the vanished-client test relies on.
  common::IoResult<void> disconnect() override {
    ++state_->disconnects;
    if (state_->disconnect_fails) {
      return common::fail(common::io_error(common::IoErrorKind::other, "disconnect failed"));
    }
    state_->peer = InstanceState::Peer::none;
    state_->client.reset();
    return {};
  }
  // Returns whoever was passed to arrive, nullptr when none was, and counts each call.
  std::shared_ptr<const Client> identify_client() override {
    ++state_->identifications;
    return state_->client;
  }

 private:
  std::shared_ptr<InstanceState> state_;
};

// Records every instance it creates; the last one is the instance the listener waits on.
class FakeFactory final : public managed_v3::server::InstanceFactory {
 public:
  FakeFactory(common::async::Executor executor,
              std::shared_ptr<std::vector<std::shared_ptr<InstanceState>>> created)
      : executor_(std::move(executor)), created_(std::move(created)) {}

  common::IoResult<std::unique_ptr<managed_v3::server::ServerInstance>> create_instance() override {
    // With fail_after = 1 and one instance recorded, the next creation fails; a failed creation
    // appends nothing.
    if (fail_after && created_->size() >= *fail_after) {
      return common::fail(
          common::io_error(common::IoErrorKind::permission_denied, "v3_pipe_create_failed"));
    }
    auto state = std::make_shared<InstanceState>(executor_);
    created_->push_back(state);
    // Converted to the base pointer type so it fits the IoResult the interface returns.
    return std::unique_ptr<managed_v3::server::ServerInstance>(
        std::make_unique<FakeInstance>(state));
  }

  // Creation fails once this many instances exist.
  std::optional<std::size_t> fail_after;

 private:
  common::async::Executor executor_;
  std::shared_ptr<std::vector<std::shared_ptr<InstanceState>>> created_;
};

// The apply task and the controller requests, scripted by the test.
struct ScriptedOperations {
  // Apply results in order; an empty queue holds the task until release_apply().
  std::deque<managed_v3::server::ApplyTaskResult> apply_results;
  // Makes run_apply throw once it stops waiting, instead of returning a queued result.
  bool apply_throws = false;
  int applies = 0;
  // Whether the admission handed to the last apply task held a permit.
  bool admission_seen_with_permit = false;
  // The ticket of the last apply task started.
  std::shared_ptr<ApplyTicket> last_ticket;
  std::vector<managed_v3::Request> controller_requests;
  std::deque<managed_v3::server::ControllerRequestResult> controller_results;
  // Set when a controller task is destroyed or cancelled before it took a result.
  bool controller_dropped = false;
  common::async::Watch<int>::Sender gate = common::async::Watch<int>::channel(0).first;

  // Wakes every task waiting on the gate so it re-checks its queue.
  void release() { gate.send(gate.borrow() + 1); }

  // Both callables capture this, so this object must outlive the operations handed to the server.
  managed_v3::server::RuntimeOperations operations() {
    managed_v3::server::RuntimeOperations ops;
    ops.run_apply = [this](std::shared_ptr<ManagedRuntime> runtime, ApplyAdmission admission,
                           managed_v3::ManagedRuntimeSpec spec) {
      return run_apply(this, std::move(runtime), std::move(admission), std::move(spec));
    };
    ops.run_controller_request = [this](std::shared_ptr<ManagedRuntime> runtime,
                                        managed_v3::Request request) {
      return run_controller(this, std::move(runtime), std::move(request));
    };
    return ops;
  }

 private:
  static common::async::Awaitable<managed_v3::server::ApplyTaskResult> run_apply(
      ScriptedOperations* self, std::shared_ptr<ManagedRuntime>, ApplyAdmission admission,
      managed_v3::ManagedRuntimeSpec) {
    // Counts and records before waiting, so a test sees a started apply even while it is still
    // held.
    ++self->applies;
    self->admission_seen_with_permit = admission.holds_permit();
    self->last_ticket = admission.ticket();
    auto gate = self->gate.subscribe();
    // A release with the queue still empty wakes the task only to wait again; a failed change wait
    // ends it as cancelled.
    while (self->apply_results.empty() && !self->apply_throws) {
      if (!co_await gate.changed()) co_return common::fail(ErrorCode::Cancelled);
    }
    if (self->apply_throws) throw std::runtime_error("apply task failed");
    auto result = std::move(self->apply_results.front());
    self->apply_results.pop_front();
    co_return result;
  }

  static common::async::Awaitable<managed_v3::server::ControllerRequestResult> run_controller(
      ScriptedOperations* self, std::shared_ptr<ManagedRuntime>, managed_v3::Request request) {
    self->controller_requests.push_back(request);
    // The destructor runs when the coroutine frame goes away; finished is set only after a result
    // is taken, so a task cancelled or destroyed while waiting marks controller_dropped.
    struct DropWatch {
      ScriptedOperations* self;
      bool finished = false;
      ~DropWatch() {
        if (!finished) self->controller_dropped = true;
      }
    } drop{self};
    auto gate = self->gate.subscribe();
    while (self->controller_results.empty()) {
      if (!co_await gate.changed()) co_return common::fail(ErrorCode::Cancelled);
    }
    auto result = std::move(self->controller_results.front());
    self->controller_results.pop_front();
    drop.finished = true;
    co_return result;
  }
};

// Prefixes the body with its length as four little-endian bytes: a 300-byte body starts with 0x2C,
// 0x01, 0x00, 0x00.
inline std::string frame(std::string_view body) {
  std::string out;
  const auto n = static_cast<std::uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  out.append(body);
  return out;
}

// Wraps an operation in the request envelope with the given request id and protocol number.
inline Json envelope(Json op, std::uint64_t request_id = 7, std::uint16_t protocol = 3) {
  return Json{{"protocol", protocol}, {"request_id", request_id}, {"op", std::move(op)}};
}

inline Json state_token(const managed_v3::StateToken& t) {
  return Json{{"service_instance", t.service_instance},
              {"generation", t.generation},
              {"intent_epoch", t.intent_epoch}};
}

inline Json stop_token(const managed_v3::StopToken& t) {
  return Json{{"service_instance", t.service_instance}, {"intent_epoch", t.intent_epoch}};
}

inline Json two_node_spec() {
  auto node = [](const char* name) {
    return Json{{"type", "trojan"},
                {"endpoint", {{"name", name}, {"server", "edge.example.net"}, {"port", 443}}},
                {"password", "trojan secret"},
                {"server_name", "edge.example.net"}};
  };
  return Json{{"schema", 2},
              {"nodes", Json::array({node("alpha"), node("beta")})},
              {"selected_node", "alpha"},
              {"smart_split", false},
              {"tun", false}};
}

inline Json apply_op(const managed_v3::StateToken& expected, std::uint32_t lease_ttl_ms = 30000,
                     std::optional<std::uint64_t> owner_op = std::nullopt) {
  Json op{{"action", "apply_managed"},
          {"expected", state_token(expected)},
          {"spec", two_node_spec()},
          {"lease_ttl_ms", lease_ttl_ms}};
  // owner_op is always present, written as null when not given.
  op["owner_op"] = owner_op ? Json(*owner_op) : Json(nullptr);
  return op;
}

// The reply frame written to a stream: its JSON, or nullopt when nothing (or no whole frame)
// was written.
inline std::optional<Json> written_reply(const std::string& output) {
  // Reads the four-byte little-endian length back; the output must be exactly one whole frame, so
  // a partial frame or trailing bytes give nullopt.
  if (output.size() < 4) return std::nullopt;
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i)
    n |= static_cast<std::uint32_t>(static_cast<unsigned char>(output[i])) << (8 * i);
  if (output.size() != 4 + static_cast<std::size_t>(n)) return std::nullopt;
  // Json::parse throws on a body that is not valid JSON.
  return Json::parse(output.substr(4));
}

}  // namespace server_test
