// Every kind of controller request with its own body limit and time-out, each proven inside the
// operation that sends it: an answer body of exactly the limit is taken and one byte more fails,
// and a request whose answer never comes ends exactly at its time-out.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "managed_v3/controller/backed_requests.h"
#include "managed_v3/controller/readiness.h"
#include "managed_v3/controller/selection.h"

namespace {

using namespace managed_v3;
using namespace managed_v3::controller;
using namespace managed_v3::controller::testing;
using namespace std::chrono_literals;

using Operation =
    std::function<common::async::Awaitable<common::IoResult<void>>(const CoreHandle&)>;

template <class T>
common::async::Awaitable<common::IoResult<void>> done(
    common::async::Awaitable<common::IoResult<T>> op) {
  auto result = co_await std::move(op);
  if (!result) co_return common::fail(std::move(result).error());
  co_return common::IoResult<void>{};
}

constexpr const char* kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

const std::string kConfig =
    R"({"port":0,"socks-port":0,"redir-port":0,"tproxy-port":0,"mixed-port":7897,)"
    R"("allow-lan":false,"bind-address":"127.0.0.1","mode":"global","ipv6":false,)"
    R"("tun":{"enable":false,"stack":"gVisor","auto-route":true,"strict-route":true,)"
    R"("auto-detect-interface":true,"dns-hijack":["any:53"]}})";

ManagedRuntimeSpec spec_of_three() {
  ManagedRuntimeSpec spec;
  spec.schema = 2;
  for (const char* name : {"alpha", "beta", "gamma"}) {
    VlessNode node;
    node.endpoint.name = name;
    spec.nodes.push_back(ManagedNode{node});
  }
  spec.selected_node = "beta";
  return spec;
}

// One request kind: the operation that sends it, the start of its request line, the body that
// every request of the operation gets when nothing else is said, and its limits. A streamed
// answer's body is sent chunked, without a length; `lines` is the line the request returns.
struct RequestKind {
  std::string name;
  Operation operation;
  std::string line;
  std::string body;
  std::uint64_t limit;
  std::uint32_t lines;
  // Zero when the operation's own deadline, of the same length and started no later, ends it:
  // a late time-out of such a request cannot be seen, so it has no time-out case.
  std::chrono::milliseconds timeout;
};

std::string chunk(const std::string& text) {
  char size[16];
  std::snprintf(size, sizeof size, "%zx", text.size());
  return std::string(size) + "\r\n" + text + "\r\n";
}

// The answer each request of the operations gets when it is not the one under test.
ServerScript usual_answer(const SeenRequest& r) {
  if (r.line == "GET /version") return ok_answer(R"({"version":"1"})");
  if (r.line == "GET /configs") return ok_answer(kConfig);
  if (r.line == "GET /proxies/GLOBAL") return ok_answer(R"({"now":"beta"})");
  if (r.line == "GET /proxies")
    return ok_answer(R"({"proxies":{"alpha":{},"beta":{},"gamma":{}}})");
  if (r.line.starts_with("GET /proxies/alpha/delay")) return ok_answer(R"({"delay":7})");
  if (r.line == "GET /connections")
    return ok_answer(std::string(R"({"connections":[{"id":")") + kUuid +
                     R"(","chains":["alpha"]}]})");
  if (r.line == "GET /traffic" || r.line == "GET /memory") {
    const std::string first = r.line == "GET /traffic" ? R"({"up":1,"down":2})" : R"({"inuse":3})";
    return ServerScript{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                            chunk(first + "\n") +
                            chunk(R"({"inuse":4})"
                                  "\n"),
                        0ms, true};
  }
  return status_answer(204);
}

// The body of the request under test, padded with spaces to `size` bytes: white space after a
// JSON value, or inside the last wanted line of a stream, before its line feed.
ServerScript padded_answer(const RequestKind& kind, std::size_t size) {
  if (kind.lines == 0) {
    std::string body = kind.body;
    body.resize(size, ' ');
    return ok_answer(body);
  }
  // The lines before the wanted one count against the limit as well.
  std::string before;
  for (std::uint32_t i = 1; i < kind.lines; ++i) before += "{}\n";
  std::string line = kind.body;
  line.resize(size - before.size() - 1, ' ');
  return ServerScript{
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(before + line + "\n"), 0ms,
      true};
}

// A kind's line names one request exactly; one that ends in "?" names every query of its path.
bool is_kind(const std::string& seen, const std::string& line) {
  return line.ends_with("?") ? seen.starts_with(line) : seen == line;
}

class RequestKinds : public CoreFixture, public ::testing::WithParamInterface<RequestKind> {
 protected:
  // Serves the operation, the request under test answered by `answer`.
  void serve(std::function<ServerScript()> answer) {
    const std::string line = GetParam().line;
    core_.route([line, answer](const SeenRequest& r) {
      return is_kind(r.line, line) ? answer() : usual_answer(r);
    });
  }
};

TEST_P(RequestKinds, TakeABodyOfExactlyTheLimitAndFailOneByteMore) {
  const RequestKind& kind = GetParam();
  const auto& h = handle();
  serve([&] { return padded_answer(kind, kind.limit); });
  EXPECT_EQ(text_of(run(kind.operation(h))), "ok") << "a body of " << kind.limit << " bytes";
  serve([&] { return padded_answer(kind, kind.limit + 1); });
  EXPECT_EQ(text_of(run(kind.operation(h))), "controller_failed")
      << "a body of " << kind.limit + 1 << " bytes";
}

// Only the kinds whose time-out is their own: the others end at their operation's deadline.
class RequestTimeOuts : public RequestKinds {};

TEST_P(RequestTimeOuts, EndAtTheirTimeOut) {
  const RequestKind& kind = GetParam();
  const auto& h = handle();
  serve([] {
    ServerScript silent;
    silent.delay = std::chrono::hours(1);
    return silent;
  });
  const auto from = clock_->now();
  auto operation = start(kind.operation(h));
  ASSERT_TRUE(run_until([&] {
    const auto lines = core_.lines();
    return !lines.empty() && is_kind(lines.back(), kind.line);
  })) << "the request was never sent";
  expect_ends_at(operation, from, kind.timeout);
  ASSERT_TRUE(operation.has_value());
  EXPECT_EQ(text_of(operation.value()), "controller_deadline_exceeded");
}

Operation ready = [](const CoreHandle& h) { return confirm_ready(h, "beta", false, false); };
Operation select_beta = [](const CoreHandle& h) { return select_node(h, "beta"); };
Operation nodes = [](const CoreHandle& h) {
  static const ManagedRuntimeSpec spec = spec_of_three();
  return done(read_nodes(h, spec));
};
Operation probe = [](const CoreHandle& h) {
  return done(probe_node(h, "alpha", ProbeTarget::Gstatic, 500));
};
Operation metrics = [](const CoreHandle& h) { return done(read_metrics(h)); };
Operation close_all = [](const CoreHandle& h) { return close_all_connections(h); };
Operation close_previous = [](const CoreHandle& h) {
  return close_previous_node_connections(h, "alpha", "beta");
};

const std::vector<RequestKind> kKinds = {
    RequestKind{"Version", ready, "GET /version", R"({"version":"1"})", 4096, 0, 2000ms},
    RequestKind{"Configuration", ready, "GET /configs", kConfig, 65536, 0, 2000ms},
    RequestKind{"SelectNode", select_beta, "PUT /proxies/GLOBAL", "", 4096, 0, 2000ms},
    // The group lists every node: its read-back takes as much as the node list.
    RequestKind{"ReadSelection", select_beta, "GET /proxies/GLOBAL", R"({"now":"beta"})", 2097152,
                0, 2000ms},
    RequestKind{"NodeList", nodes, "GET /proxies",
                R"({"proxies":{"alpha":{},"beta":{},"gamma":{}}})", 2097152, 0, 2000ms},
    RequestKind{"DelayProbe", probe, "GET /proxies/alpha/delay?", R"({"delay":7})", 4096, 0,
                5500ms},
    RequestKind{"Traffic", metrics, "GET /traffic", R"({"up":1,"down":2})", 4096, 1, 0ms},
    RequestKind{"Memory", metrics, "GET /memory", R"({"inuse":3})", 4096, 2, 0ms},
    RequestKind{"CloseAll", close_all, "DELETE /connections", "", 4096, 0, 2000ms},
    RequestKind{"ConnectionList", close_previous, "GET /connections",
                std::string(R"({"connections":[{"id":")") + kUuid + R"(","chains":["alpha"]}]})",
                4194304, 0, 0ms},
    RequestKind{"CloseOne", close_previous, std::string("DELETE /connections/") + kUuid, "", 4096,
                0, 0ms}};

std::vector<RequestKind> own_time_outs() {
  std::vector<RequestKind> kinds;
  for (const RequestKind& kind : kKinds)
    if (kind.timeout != 0ms) kinds.push_back(kind);
  return kinds;
}

std::string name_of(const ::testing::TestParamInfo<RequestKind>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Controller, RequestKinds, ::testing::ValuesIn(kKinds), name_of);
INSTANTIATE_TEST_SUITE_P(Controller, RequestTimeOuts, ::testing::ValuesIn(own_time_outs()),
                         name_of);

}  // namespace
