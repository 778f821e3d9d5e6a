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
#include "tests/common/checked.h"
#include "tests/common/slow_clock.h"

namespace {

using namespace managed_v3;
using namespace managed_v3::controller;
using namespace managed_v3::controller::testing;
using namespace std::chrono_literals;
using test_support::value_of;

// A time-out for requests whose own deadline is not the subject: only what the test sets up
// ends them.
constexpr std::chrono::milliseconds kUnreached = 60s;

// The handles' clock runs twenty times slower than real time. Under Wine a TCP table look costs
// 100 ms or more on a loaded machine, and the table changes with every other loopback connection
// on it; the 300 ms ownership window then leaves six real seconds for the looks, and every request
// reaches the core at its first try. The limits' exact values are proven on a manual clock by the
// portable tests; here the road is the subject, and the deadline where a test names it.
constexpr int kSlowdown = 20;

// Longer than any request here takes, unless a deadline or a watcher that should have ended it
// never fires: the test then fails instead of hanging.
constexpr auto kHangGuard = 30s;

GenerationFlag live_flag() {
  return std::make_shared<std::atomic<bool>>(true);
}

std::shared_ptr<common::async::Clock> slow_clock() {
  return std::make_shared<test_support::SlowClock>(kSlowdown);
}

std::shared_ptr<const CoreHandle> handle_of(const StandInCore& core,
                                            GenerationFlag flag = live_flag()) {
  return core.handle(std::move(flag), slow_clock());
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
  auto h = handle_of(core);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(text_of(run_async(confirm_ready(*h, kBeta, false, false))), "ok");
  EXPECT_EQ(value_of(run_async(read_selection(*h))), kBeta);
  EXPECT_TRUE(file_exists(core.generation_folder() + L"\\cache.db"));
}

TEST(StandInReadiness, ConfirmsRuleModeWithTunReportedAsGvisor) {
  StandInOptions options;
  options.smart_split = true;
  options.tun = true;
  StandInCore core(options);
  auto h = handle_of(core);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(text_of(run_async(confirm_ready(*h, kGamma, true, true))), "ok");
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
    auto h = handle_of(core);
    ASSERT_NE(h, nullptr);
    // The core is reachable; the failure below comes from what it answers.
    ASSERT_TRUE(run_async(send_owned(get(*h, "/connections", kUnreached))).ok());
    EXPECT_EQ(text_of(run_async(confirm_ready(*h, kBeta, false, c.tun))), c.expected) << c.faults;
  }
}

TEST(StandInReadiness, LateListenerBecomesReadyOnARetry) {
  StandInOptions options;
  options.faults = "listen_when_file=zelvor-mihomo.listen\n";
  options.wait_until_listening = false;
  StandInCore core(options);
  auto h = handle_of(core);
  ASSERT_NE(h, nullptr);
  // Nothing listens yet: the first attempt is refused.
  EXPECT_EQ(text_of(run_async(confirm_ready(*h, "alpha", false, false))), "controller_failed");
  EXPECT_EQ(core.listening_starts(), 0u);
  core.create_core_file(L"zelvor-mihomo.listen");
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEndedWithin);
  while (core.listening_starts() == 0 && std::chrono::steady_clock::now() < end) ::Sleep(10);
  ASSERT_EQ(core.listening_starts(), 1u) << "the core did not start listening";
  EXPECT_EQ(text_of(run_async(confirm_ready(*h, "alpha", false, false))), "ok");
}

TEST(StandInTransport, WrongSecretIsRefusedWithItsStatus) {
  StandInCore core({});
  auto made = CoreHandle::create(core.port(), core.core_process(), std::string(64, 'f'),
                                 live_flag(), {"alpha"}, slow_clock());
  ASSERT_TRUE(made.ok());
  auto r = run_async(send_owned(get(**made, "/version", kUnreached)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(refused_status(r.error()), 401);
}

TEST(StandInTransport, SlowAnswerHitsTheDeadline) {
  StandInOptions options;
  // No answer to /version comes within the test.
  options.faults = "answer_delay_ms=3600000\nslow_path=/version\n";
  StandInCore core(options);
  auto h = handle_of(core);
  ASSERT_NE(h, nullptr);
  // 250 ms of the handle's clock are 5 s of real time: neither 250 ms of real time nor the
  // default 2 s time-out (40 s here) could be taken for it.
  constexpr std::chrono::milliseconds kTimeout = 250ms;
  constexpr std::chrono::milliseconds kRealTimeout = kSlowdown * kTimeout;
  const auto started = std::chrono::steady_clock::now();
  auto r = run_async_within(send_owned(get(*h, "/version", kTimeout)), kHangGuard);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(r.has_value()) << "no end within " << kHangGuard.count() << " s";
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(r->error().text, "controller_deadline_exceeded");
  // The slow clock reads whole nanoseconds: its deadline may fall a few of them early.
  EXPECT_GE(took, kRealTimeout - 1ms);
  EXPECT_LT(took, 2 * kRealTimeout);
  // Other paths still answer at once.
  EXPECT_TRUE(run_async(send_owned(get(*h, "/configs", kUnreached))).ok());
}

TEST(StandInTransport, CoreExitMidRequestEndsThroughTheWatcher) {
  StandInOptions options;
  // The connection outlives the core (a child in the core's job holds it for longer than any
  // test runs), so only the watcher can end the exchange before its time-out.
  options.faults = "exit_on_path=/version\nexit_on_path_after_ms=200\nhold_connection_ms=600000\n";
  StandInCore core(options);
  auto h = handle_of(core);
  ASSERT_NE(h, nullptr);
  auto r = run_async_within(send_owned(get(*h, "/version", kUnreached)), kHangGuard);
  ASSERT_TRUE(r.has_value()) << "no end within " << kHangGuard.count() << " s";
  EXPECT_EQ(text_of(*r), "controller_generation_cancelled");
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
  auto h = handle_of(core, flag);
  ASSERT_NE(h, nullptr);
  auto r =
      run_async_within(send_then_clear(get(*h, "/version", kUnreached), flag, 300ms), kHangGuard);
  ASSERT_TRUE(r.has_value()) << "no end within " << kHangGuard.count() << " s";
  EXPECT_EQ(text_of(*r), "controller_generation_cancelled");
}

TEST(StandInTransport, ExitedCoreIsCancelled) {
  StandInOptions options;
  // The core ends itself when asked to, once it has answered; it logs every request it reads.
  options.faults = "exit_on_path=/exit\nlog_requests=1\n";
  StandInCore core(options);
  auto h = handle_of(core);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(run_async(send_owned(get(*h, "/version", kUnreached))).ok());
  // Whether its answer or the core's end comes first, the request reached the core.
  (void)run_async(send_owned(get(*h, "/exit", kUnreached)));
  EXPECT_NE(core.core_file(L"zelvor-mihomo.requests").find("GET /exit"), std::string::npos);
  EXPECT_EQ(core.wait_exit(kEndedWithin), 4u);
  EXPECT_EQ(text_of(run_async(send_with_deadline(get(*h, "/version", kUnreached)))),
            "controller_generation_cancelled");
}

TEST(StandInRequests, ProbeRecordsADelayThatTheNodeListReports) {
  StandInOptions options;
  StandInCore core(options);
  auto h = handle_of(core);
  ASSERT_NE(h, nullptr);
  auto probe = run_async(probe_node(*h, kGamma, ProbeTarget::Gstatic, 500));
  ASSERT_TRUE(probe.ok()) << probe.error().text;
  EXPECT_EQ(probe->delay_ms, 42u);
  EXPECT_EQ(text_of(run_async(probe_node(*h, "delta", ProbeTarget::Gstatic, 500))),
            "controller_failed");

  const auto spec = spec_of(options);
  auto view = run_async(read_nodes(*h, spec));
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
  auto h = handle_of(core);
  ASSERT_NE(h, nullptr);
  auto probe = run_async(probe_node(*h, "alpha", ProbeTarget::Cloudflare, 500));
  ASSERT_TRUE(probe.ok());
  EXPECT_EQ(probe->delay_ms, 0u);
}

TEST(StandInRequests, MetricsReadTheStreams) {
  StandInCore core({});
  auto h = handle_of(core);
  ASSERT_NE(h, nullptr);
  auto metrics = run_async(read_metrics(*h));
  ASSERT_TRUE(metrics.ok()) << metrics.error().text;
  EXPECT_EQ(metrics->up, 100u);
  EXPECT_EQ(metrics->down, 200u);
  EXPECT_EQ(metrics->memory, 48u * 1024 * 1024 + 1);
  EXPECT_TRUE(metrics->sampling);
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
  auto h = handle_of(core);
  ASSERT_NE(h, nullptr);
  // Its own 2-second deadline (40 s of real time here) covers five requests.
  EXPECT_EQ(text_of(run_async(close_previous_node_connections(*h, "alpha", kBeta))), "ok");
  auto left = run_async(send_owned(get(*h, "/connections", kUnreached, 4194304)));
  ASSERT_TRUE(left.ok());
  auto list = decode_answer<Connections>(*left);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->connections.size(), 1u);
  EXPECT_EQ(list->connections[0].id, "22222222-2222-2222-2222-222222222222");

  EXPECT_EQ(text_of(run_async(close_all_connections(*h))), "ok");
  left = run_async(send_owned(get(*h, "/connections", kUnreached, 4194304)));
  ASSERT_TRUE(left.ok());
  EXPECT_TRUE(value_of(decode_answer<Connections>(*left)).connections.empty());
}

TEST(StandInRequests, SelectionSwitchesTheGroup) {
  StandInCore core({});
  auto h = handle_of(core);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(text_of(run_async(select_node(*h, kGamma))), "ok");
  EXPECT_EQ(value_of(run_async(read_selection(*h))), kGamma);
  EXPECT_EQ(text_of(run_async(select_node(*h, "delta"))), "controller_failed");
}

}  // namespace
