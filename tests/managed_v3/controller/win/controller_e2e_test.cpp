// Every controller request against the stand-in core under Wine, with its fault switches. Built
// only with the Wine test profile, which stands in for the owning pid Wine leaves out of its TCP
// table; everything else is the real client.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>

#include "managed_v3/controller/answers.h"
#include "managed_v3/controller/backed_requests.h"
#include "managed_v3/controller/errors.h"
#include "managed_v3/controller/readiness.h"
#include "managed_v3/controller/selection.h"
#include "managed_v3/controller/transport.h"
#include "run_async.h"
#include "stand_in_core.h"

namespace {

using namespace managed_v3;
using namespace managed_v3::controller;
using namespace managed_v3::controller::testing;
using namespace std::chrono_literals;

// Under Wine a TCP table look costs 100 ms or more on a loaded machine and the table changes
// with every other loopback connection on it, so an ownership check may miss its 300 ms window
// now and then ("controller_failed" before anything is sent). Operations expected to end
// otherwise are tried again while that is all they got, as the runtime's readiness loop tries
// again: for up to a minute, which only an operation that never ends otherwise reaches.
template <class MakeOp>
auto eventually(MakeOp make_op) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  auto result = run_async(make_op());
  while (!result.ok() && result.error().text == "controller_failed" &&
         !refused_status(result.error()) && std::chrono::steady_clock::now() < end) {
    ::Sleep(100);
    result = run_async(make_op());
  }
  return result;
}

// A time-out for requests whose own deadline is not the subject: only what the test sets up
// ends them.
constexpr std::chrono::milliseconds kUnreached = 60s;

GenerationFlag live_flag() {
  return std::make_shared<std::atomic<bool>>(true);
}

std::shared_ptr<common::async::Clock> real_clock() {
  return std::make_shared<common::async::SystemClock>();
}

const std::string kBeta = "beta \"b\"";
const std::string kGamma = "gamma/\xC3\xA9";

ControllerRequest get(const CoreHandle& h, std::string path, std::chrono::milliseconds timeout,
                      std::uint64_t limit = 65536) {
  return ControllerRequest{.method = Method::get,
                           .path = std::move(path),
                           .body = {},
                           .timeout = timeout,
                           .handle = h,
                           .limit = limit,
                           .lines = 0};
}

// Owns its request: an operation made inside a lambda runs after the lambda has returned, when a
// request made there would be gone.
common::async::Awaitable<common::IoResult<std::string>> send_owned(ControllerRequest request) {
  co_return co_await send_with_deadline(request);
}

ManagedRuntimeSpec spec_of(const StandInOptions& o) {
  ManagedRuntimeSpec spec;
  spec.schema = 2;
  for (const auto& name : o.nodes) {
    VlessNode node;
    node.endpoint.name = name;
    spec.nodes.push_back(ManagedNode{node});
  }
  spec.selected_node = o.selected;
  return spec;
}

TEST(StandInReadiness, ConfirmsGlobalModeWithoutTun) {
  StandInOptions options;
  StandInCore core(options);
  auto h = core.handle(live_flag(), real_clock());
  EXPECT_EQ(text_of(eventually([&] { return confirm_ready(*h, kBeta, false, false); })), "ok");
  EXPECT_EQ(*eventually([&] { return read_selection(*h); }), kBeta);
  EXPECT_TRUE(file_exists(core.generation_folder() + L"\\cache.db"));
}

TEST(StandInReadiness, ConfirmsRuleModeWithTunReportedAsGvisor) {
  StandInOptions options;
  options.smart_split = true;
  options.tun = true;
  StandInCore core(options);
  auto h = core.handle(live_flag(), real_clock());
  EXPECT_EQ(text_of(eventually([&] { return confirm_ready(*h, kGamma, true, true); })), "ok");
}

TEST(StandInReadiness, WrongReportsFail) {
  struct Case {
    const char* faults;
    bool tun;
    const char* expected;
  };
  for (const Case& c : {Case{"mode=rule\n", false, "controller_failed"},
                        Case{"tun_enable=true\n", false, "controller_failed"},
                        Case{"tun_stack=gvisor\n", true, "controller_failed"},
                        Case{"selection=alpha\n", false, "controller_failed"},
                        Case{"malformed_path=/version\n", false, "controller_failed"},
                        Case{"deep_path=/configs\n", false, "invalid_frame"}}) {
    StandInOptions options;
    options.tun = c.tun;
    options.faults = c.faults;
    StandInCore core(options);
    auto h = core.handle(live_flag(), real_clock());
    // The core is reachable; the failure below comes from what it answers. A missed ownership
    // window reads "controller_failed" too: only the other failures are waited for.
    ASSERT_TRUE(eventually([&] { return send_owned(get(*h, "/connections", kUnreached)); }).ok());
    const auto confirm = [&] { return confirm_ready(*h, kBeta, false, c.tun); };
    const auto result = std::string_view(c.expected) == "controller_failed" ? run_async(confirm())
                                                                            : eventually(confirm);
    EXPECT_EQ(text_of(result), c.expected) << c.faults;
  }
}

TEST(StandInReadiness, LateListenerBecomesReadyOnARetry) {
  StandInOptions options;
  options.faults = "listen_after_ms=600\n";
  options.wait_until_listening = false;
  StandInCore core(options);
  // The first attempt must end before the core listens. A test thread descheduled past the
  // core's delay finds it listening already: that proves nothing, and the core starts again.
  std::shared_ptr<const CoreHandle> h;
  bool refused_before_listening = false;
  for (int start = 0; start < 3 && !refused_before_listening; ++start) {
    if (start > 0) core.restart();
    h = core.handle(live_flag(), real_clock());
    const std::size_t listened = core.listening_starts();
    const auto first = run_async(confirm_ready(*h, "alpha", false, false));
    if (core.listening_starts() > listened) continue;
    EXPECT_EQ(text_of(first), "controller_failed");
    refused_before_listening = true;
  }
  ASSERT_TRUE(refused_before_listening) << "the core listened before every first attempt";
  EXPECT_EQ(text_of(eventually([&] { return confirm_ready(*h, "alpha", false, false); })), "ok");
}

TEST(StandInTransport, WrongSecretIsRefusedWithItsStatus) {
  StandInCore core({});
  auto made = CoreHandle::create(core.port(), core.core_process(), std::string(64, 'f'),
                                 live_flag(), {"alpha"}, real_clock());
  ASSERT_TRUE(made.ok());
  auto r = eventually([&] { return send_owned(get(**made, "/version", kUnreached)); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(refused_status(r.error()), 401);
}

TEST(StandInTransport, SlowAnswerHitsTheDeadline) {
  StandInOptions options;
  options.faults = "answer_delay_ms=5000\nslow_path=/version\n";
  StandInCore core(options);
  auto h = core.handle(live_flag(), real_clock());
  auto r = eventually([&] { return send_owned(get(*h, "/version", 500ms)); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "controller_deadline_exceeded");
  // Other paths still answer at once.
  EXPECT_TRUE(eventually([&] { return send_owned(get(*h, "/configs", kUnreached)); }).ok());
}

TEST(StandInTransport, CoreExitMidRequestEndsThroughTheWatcher) {
  StandInOptions options;
  // The connection outlives the core (a child in the core's job holds it for longer than any
  // test runs), so only the watcher can end the exchange before its time-out.
  options.faults = "exit_on_path=/version\nexit_on_path_after_ms=200\nhold_connection_ms=600000\n";
  StandInCore core(options);
  auto h = core.handle(live_flag(), real_clock());
  auto r = eventually([&] { return send_owned(get(*h, "/version", kUnreached)); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "controller_generation_cancelled");
  EXPECT_EQ(core.wait_exit(kEndedWithin), 4u);
}

// Sends the request and clears the generation flag `after` into it.
common::async::Awaitable<common::IoResult<std::string>> send_then_clear(
    ControllerRequest request, GenerationFlag flag, std::chrono::milliseconds after) {
  auto clear =
      std::make_shared<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor, after);
  clear->async_wait([clear, flag](auto) { flag->store(false); });
  co_return co_await send_with_deadline(request);
}

TEST(StandInTransport, ClearedGenerationEndsTheRequest) {
  StandInOptions options;
  // No answer comes within the test.
  options.faults = "answer_delay_ms=3600000\n";
  StandInCore core(options);
  auto flag = live_flag();
  auto h = core.handle(flag, real_clock());
  const auto result = eventually([&] {
    flag->store(true);
    return send_then_clear(get(*h, "/version", kUnreached), flag, 300ms);
  });
  EXPECT_EQ(text_of(result), "controller_generation_cancelled");
}

TEST(StandInTransport, ExitedCoreIsCancelled) {
  StandInOptions options;
  // The core ends itself when asked to, once it has answered; it logs every request it reads.
  options.faults = "exit_on_path=/exit\nlog_requests=1\n";
  StandInCore core(options);
  auto h = core.handle(live_flag(), real_clock());
  EXPECT_TRUE(eventually([&] { return send_owned(get(*h, "/version", kUnreached)); }).ok());
  // A request whose ownership check missed its window never reached the core: it is sent again.
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (core.core_file(L"zelvor-mihomo.requests").find("GET /exit") == std::string::npos &&
         std::chrono::steady_clock::now() < end) {
    (void)run_async(send_owned(get(*h, "/exit", kUnreached)));
  }
  EXPECT_EQ(core.wait_exit(kEndedWithin), 4u);
  EXPECT_EQ(text_of(run_async(send_with_deadline(get(*h, "/version", kUnreached)))),
            "controller_generation_cancelled");
}

TEST(StandInRequests, ProbeRecordsADelayThatTheNodeListReports) {
  StandInOptions options;
  StandInCore core(options);
  auto h = core.handle(live_flag(), real_clock());
  auto probe = eventually([&] { return probe_node(*h, kGamma, ProbeTarget::Gstatic, 500); });
  ASSERT_TRUE(probe.ok()) << probe.error().text;
  EXPECT_EQ(probe->delay_ms, 42u);
  EXPECT_EQ(text_of(run_async(probe_node(*h, "delta", ProbeTarget::Gstatic, 500))),
            "controller_failed");

  const auto spec = spec_of(options);
  auto view = eventually([&] { return read_nodes(*h, spec); });
  ASSERT_TRUE(view.ok()) << view.error().text;
  ASSERT_EQ(view->nodes.size(), 3u);
  EXPECT_EQ(view->nodes[0].name, "alpha");
  EXPECT_FALSE(view->nodes[0].delay_ms.has_value());
  EXPECT_EQ(view->nodes[2].name, kGamma);
  EXPECT_EQ(view->nodes[2].delay_ms, 42u);
  EXPECT_TRUE(view->nodes[2].measured_at_secs.has_value());
  EXPECT_EQ(view->selected_node, "alpha");
  ASSERT_EQ(view->groups.size(), 1u);
  EXPECT_EQ(view->groups[0].selected, "alpha");
}

TEST(StandInRequests, OverloadedProbeReadsAsZero) {
  StandInOptions options;
  options.faults = "delay_status=503\n";
  StandInCore core(options);
  auto h = core.handle(live_flag(), real_clock());
  auto probe = eventually([&] { return probe_node(*h, "alpha", ProbeTarget::Cloudflare, 500); });
  ASSERT_TRUE(probe.ok());
  EXPECT_EQ(probe->delay_ms, 0u);
}

TEST(StandInRequests, MetricsReadTheStreams) {
  StandInCore core({});
  auto h = core.handle(live_flag(), real_clock());
  auto metrics = eventually([&] { return read_metrics(*h); });
  ASSERT_TRUE(metrics.ok()) << metrics.error().text;
  EXPECT_EQ(metrics->up, 100u);
  EXPECT_EQ(metrics->down, 200u);
  EXPECT_EQ(metrics->memory, 48u * 1024 * 1024 + 1);
  EXPECT_TRUE(metrics->sampling);
}

TEST(StandInRequests, MemoryStreamWithOneLineFailsTheMetrics) {
  StandInOptions options;
  options.faults = "memory_lines=1\n";
  StandInCore core(options);
  auto h = core.handle(live_flag(), real_clock());
  EXPECT_EQ(text_of(run_async(read_metrics(*h))), "controller_failed");
}

TEST(StandInRequests, ClosesConnections) {
  StandInOptions options;
  options.faults =
      "connection=11111111-1111-1111-1111-111111111111 alpha,GLOBAL\n"
      "connection=22222222-2222-2222-2222-222222222222 " +
      kBeta +
      ",GLOBAL\n"
      "connection=33333333-3333-3333-3333-333333333333 alpha\n";
  options.selected = kBeta;
  StandInCore core(options);
  auto h = core.handle(live_flag(), real_clock());
  // Its own 2-second deadline covers five requests; the closing is safe to repeat.
  EXPECT_EQ(
      text_of(eventually([&] { return close_previous_node_connections(*h, "alpha", kBeta); })),
      "ok");
  auto left = eventually([&] { return send_owned(get(*h, "/connections", kUnreached, 4194304)); });
  ASSERT_TRUE(left.ok());
  auto list = decode_answer<Connections>(*left);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->connections.size(), 1u);
  EXPECT_EQ(list->connections[0].id, "22222222-2222-2222-2222-222222222222");

  EXPECT_EQ(text_of(eventually([&] { return close_all_connections(*h); })), "ok");
  left = eventually([&] { return send_owned(get(*h, "/connections", kUnreached, 4194304)); });
  ASSERT_TRUE(left.ok());
  EXPECT_TRUE(decode_answer<Connections>(*left)->connections.empty());
}

TEST(StandInRequests, SelectionSwitchesTheGroup) {
  StandInCore core({});
  auto h = core.handle(live_flag(), real_clock());
  EXPECT_EQ(text_of(eventually([&] { return select_node(*h, kGamma); })), "ok");
  EXPECT_EQ(*eventually([&] { return read_selection(*h); }), kGamma);
  EXPECT_EQ(text_of(run_async(select_node(*h, "delta"))), "controller_failed");
}

}  // namespace
