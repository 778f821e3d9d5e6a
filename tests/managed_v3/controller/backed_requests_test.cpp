/*
 * Controller operations run against a scripted core. The operations read nodes in specification
 * order, probe a node's delay, read metrics from two streams, close all connections, and close the
 * connections that run through a previous node. CoreFixture provides the core, the handle, a
 * hand-moved clock, run, start and run_until to drive operations, and expect_ends_at to check when
 * one ends. Each route looks at the request line and answers with scripted JSON or a status, and
 * the recorded lines show which requests were sent and in what order.
 */
#include <gtest/gtest.h>

#include "core_fixture.h"
#include "managed_v3/controller/backed_requests.h"
#include "tests/common/checked.h"

namespace {

using namespace managed_v3;
using namespace managed_v3::controller;
using namespace managed_v3::controller::testing;
using namespace std::chrono_literals;

// The operations' own deadlines, spelled out so that a changed constant fails these tests.
constexpr std::chrono::milliseconds kMetricsDeadline = 3s;
constexpr std::chrono::milliseconds kClosePreviousDeadline = 2s;

// Only the endpoint name is set; the node kind shows up in the view as "vless" or "trojan".
ManagedNode vless(const std::string& name) {
  VlessNode node;
  node.endpoint.name = name;
  return ManagedNode{node};
}

ManagedNode trojan(const std::string& name) {
  TrojanNode node;
  node.endpoint.name = name;
  return ManagedNode{node};
}

// Specification order is gamma, alpha, beta, and the view must keep it, not the answer's order.
ManagedRuntimeSpec spec_of_three() {
  ManagedRuntimeSpec spec;
  spec.schema = 2;
  spec.nodes = {trojan("gamma"), vless("alpha"), vless("beta")};
  spec.selected_node = "alpha";
  return spec;
}

// Entries with delays 10, 11, ...; only the last has a time. history(2) gives delays 10 and 11
// with time only on 11.
std::string history(int entries, const std::string& last_time = "\"2024-01-01T00:00:00Z\"") {
  std::string out = "[";
  for (int i = 0; i < entries; ++i) {
    if (i) out += ",";
    out += "{\"delay\":" + std::to_string(10 + i) +
           ",\"time\":" + (i + 1 == entries ? last_time : std::string("null")) + "}";
  }
  return out + "]";
}

class BackedRequests : public CoreFixture {
 protected:
  // The GLOBAL selection request gets now_ and every other request gets proxies_; both are read
  // through this, so a later call swaps the answers.
  void serve_proxies(std::string proxies, std::string now = "beta") {
    proxies_ = std::move(proxies);
    now_ = std::move(now);
    core_.route([this](const SeenRequest& r) {
      if (r.line == "GET /proxies/GLOBAL") return ok_answer(R"({"now":")" + now_ + "\"}");
      return ok_answer(proxies_);
    });
  }
  std::string proxies_, now_;
};

TEST_F(BackedRequests, ReadNodesBuildsTheViewInSpecificationOrder) {
  serve_proxies(R"({"proxies":{"alpha":{"history":)" + history(2) +
                R"(},"beta":{"history":[]},"gamma":{"history":)" + history(1, "null") +
                R"(},"GLOBAL":{"type":"Selector"},"DIRECT":{}}})");
  const auto& h = handle();
  auto view = run(read_nodes(h, spec_of_three()));
  ASSERT_TRUE(view.ok()) << view.error().text;
  ASSERT_EQ(view->nodes.size(), 3u);
  // gamma's one entry gives delay 10 and no time; alpha takes its last entry, delay 11, with the
  // time in Unix seconds; beta's empty history gives neither.
  EXPECT_EQ(view->nodes[0], (NodeView{"gamma", "trojan", 10, std::nullopt}));
  EXPECT_EQ(view->nodes[1], (NodeView{"alpha", "vless", 11, 1704067200}));
  EXPECT_EQ(view->nodes[2], (NodeView{"beta", "vless", std::nullopt, std::nullopt}));
  ASSERT_EQ(view->groups.size(), 1u);
  // The only group is GLOBAL, listing the nodes in specification order with its current selection.
  EXPECT_EQ(view->groups[0],
            (GroupView{"GLOBAL", {"gamma", "alpha", "beta"}, std::string("beta")}));
  // The selection comes from the GLOBAL answer, beta, not from the specification's alpha.
  EXPECT_EQ(view->selected_node, "beta");
  // The selection is read before the proxies.
  EXPECT_EQ(core_.lines(), (std::vector<std::string>{"GET /proxies/GLOBAL", "GET /proxies"}));
}

TEST_F(BackedRequests, ReadNodesLimits) {
  const auto& h = handle();
  serve_proxies(R"({"proxies":{"alpha":{},"beta":{}}})");
  // gamma is missing from the answer, so the read fails.
  EXPECT_EQ(text_of(run(read_nodes(h, spec_of_three()))), "controller_failed");

  serve_proxies(R"({"proxies":{"alpha":{"history":)" + history(129) +
                R"(},"beta":{},"gamma":{}}})");
  // 129 history entries on a specification node fail; 128 pass, and a proxy outside the
  // specification may carry 300.
  EXPECT_EQ(text_of(run(read_nodes(h, spec_of_three()))), "controller_failed");
  serve_proxies(R"({"proxies":{"alpha":{"history":)" + history(128) +
                R"(},"beta":{},"gamma":{},"other":{"history":)" + history(300) + "}}}");
  EXPECT_EQ(text_of(run(read_nodes(h, spec_of_three()))), "ok");

  // Adds count unknown proxies beside the three specification nodes: 16 are accepted and 17 fail.
  auto extra = [](int count) {
    std::string out = R"({"proxies":{"alpha":{},"beta":{},"gamma":{})";
    for (int i = 0; i < count; ++i) out += ",\"x" + std::to_string(i) + "\":{}";
    return out + "}}";
  };
  serve_proxies(extra(16));
  EXPECT_EQ(text_of(run(read_nodes(h, spec_of_three()))), "ok");
  serve_proxies(extra(17));
  EXPECT_EQ(text_of(run(read_nodes(h, spec_of_three()))), "controller_failed");
}

TEST_F(BackedRequests, ProbeSendsTheEncodedPathWithItsOwnTimeout) {
  // The node name is percent-encoded, with the space and slash escaped; the timeout is passed as
  // given and the target is turned into its URL.
  EXPECT_EQ(delay_probe_path("a b/é", 500, ProbeTarget::Gstatic),
            "/proxies/a%20b%2F%C3%A9/delay?timeout=500&url=https%3A%2F%2Fwww.gstatic.com%2F"
            "generate_204");
  core_.start(ok_answer(R"({"delay":87})"));
  const auto& h = handle();
  auto probe = run(probe_node(h, "alpha", ProbeTarget::Cloudflare, 60000));
  ASSERT_TRUE(probe.ok());
  EXPECT_EQ(probe->delay_ms, 87u);
  ASSERT_EQ(core_.lines().size(), 1u);
  EXPECT_EQ(core_.lines()[0],
            "GET /proxies/alpha/delay?timeout=60000&url=http%3A%2F%2Fcp.cloudflare.com%2Fgenerate_"
            "204");
  // Probe timeouts run from 500 to 60000 inclusive.
  EXPECT_FALSE(is_probe_timeout_allowed(499));
  EXPECT_TRUE(is_probe_timeout_allowed(500));
  EXPECT_TRUE(is_probe_timeout_allowed(60000));
  EXPECT_FALSE(is_probe_timeout_allowed(60001));
}

TEST_F(BackedRequests, ProbeReadsOverloadAsZeroAndOtherRefusalsAsFailures) {
  int status = 503;
  // status is captured by reference, so each probe below sees the latest value.
  core_.route([&status](const SeenRequest&) { return status_answer(status); });
  const auto& h = handle();
  EXPECT_EQ(test_support::value_of(run(probe_node(h, "alpha", ProbeTarget::Gstatic, 500))).delay_ms,
            0u);
  status = 504;
  EXPECT_EQ(test_support::value_of(run(probe_node(h, "alpha", ProbeTarget::Gstatic, 500))).delay_ms,
            0u);
  status = 404;
  auto refused_probe = run(probe_node(h, "alpha", ProbeTarget::Gstatic, 500));
  ASSERT_FALSE(refused_probe.ok());
  EXPECT_EQ(refused_status(refused_probe.error()), 404);
  // The same 404 for a name other than alpha yields controller_failed, not a refusal.
  EXPECT_EQ(text_of(run(probe_node(h, "delta", ProbeTarget::Gstatic, 500))), "controller_failed");
}

// The lines must already be chunk-encoded.
ServerScript stream(const std::string& lines) {
  return ServerScript{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + lines, 0ms, true};
}

// One chunk: hex size, CRLF, text, CRLF; the 18-byte line {"up":5,"down":6}\n gets size 12.
std::string chunk(const std::string& text) {
  char size[16];
  std::snprintf(size, sizeof size, "%zx", text.size());
  return std::string(size) + "\r\n" + text + "\r\n";
}

TEST_F(BackedRequests, MetricsTakeTheFirstTrafficAndSecondMemoryLine) {
  core_.route([](const SeenRequest& r) {
    if (r.line == "GET /traffic")
      return stream(chunk("{\"up\":5,\"down\":6}\n") + chunk("{\"up\":7,\"down\":8}\n"));
    return stream(chunk("{\"inuse\":0,\"oslimit\":0}\n") +
                  chunk("{\"inuse\":4096,\"oslimit\":0}\n"));
  });
  const auto& h = handle();
  auto metrics = run(read_metrics(h));
  ASSERT_TRUE(metrics.ok()) << metrics.error().text;
  // Up and down come from the first traffic line and inuse from the second memory line; the memory
  // line with inuse 0 is skipped.
  EXPECT_EQ(*metrics, (Metrics{5, 6, 4096, true}));
}

TEST_F(BackedRequests, MetricsWithOneMemoryLineFailAtTheDeadline) {
  core_.route([](const SeenRequest& r) {
    if (r.line == "GET /traffic") return stream(chunk("{\"up\":5,\"down\":6}\n"));
    return stream(chunk("{\"inuse\":0}\n"));
  });
  const auto& h = handle();
  // Only one memory line ever comes, so the operation can end only at its 3 s deadline.
  const auto from = clock_->now();
  auto reading = start(read_metrics(h));
  // Both streams must have been requested before expect_ends_at moves the clock.
  ASSERT_TRUE(run_until([&] { return core_.requests().size() == 2; }));
  expect_ends_at(reading, from, kMetricsDeadline);
  ASSERT_TRUE(reading.has_value());
  // The operation's own deadline: the reads' time-outs pass at the same moment, but would read
  // "controller_deadline_exceeded".
  EXPECT_EQ(text_of(reading.value()), "controller_failed");
}

TEST_F(BackedRequests, MetricsEndBothReadsOnTheFirstFailure) {
  core_.route([](const SeenRequest& r) {
    if (r.line == "GET /traffic") return status_answer(500);
    return stream(chunk("{\"inuse\":0}\n"));  // waits for its second line until the deadline
  });
  const auto& h = handle();
  const auto from = clock_->now();
  auto reading = start(read_metrics(h));
  // The clock stands still: only the failure can end the memory read.
  ASSERT_TRUE(run_until([&] { return reading.ended(); })) << "the memory read waited on";
  ASSERT_TRUE(reading.has_value());
  EXPECT_EQ(text_of(reading.value()), "controller_failed");
  // The 500 on traffic ended the memory read as well, with the clock never moved.
  EXPECT_EQ(clock_->now(), from);
}

TEST_F(BackedRequests, CloseAllSendsOneDelete) {
  core_.start(status_answer(204));
  const auto& h = handle();
  EXPECT_EQ(text_of(run(close_all_connections(h))), "ok");
  EXPECT_EQ(core_.lines(), std::vector<std::string>{"DELETE /connections"});
}

// Well-formed ids whose text sorts kId1 < kId2 < kId3.
constexpr const char* kId1 = "11111111-1111-1111-1111-111111111111";
constexpr const char* kId2 = "22222222-2222-2222-2222-222222222222";
constexpr const char* kId3 = "33333333-3333-3333-3333-333333333333";

class ClosePrevious : public CoreFixture {
 protected:
  void serve(std::string connections, std::vector<std::string> selections) {
    connections_ = std::move(connections);
    selections_ = std::move(selections);
    core_.route([this](const SeenRequest& r) {
      if (r.line == "GET /proxies/GLOBAL") {
        // Answers step through selections and keep the last one once one remains: {"beta",
        // "gamma"} answers beta first, then gamma.
        const std::string now = selections_.size() > 1 ? selections_.front() : selections_.back();
        if (selections_.size() > 1) selections_.erase(selections_.begin());
        return ok_answer(R"({"now":")" + now + "\"}");
      }
      if (r.line == "GET /connections") return ok_answer(connections_);
      // Only the connection named by refused_id_ gets a 500; every other close gets 204.
      if (!refused_id_.empty() && r.line == "DELETE /connections/" + refused_id_)
        return status_answer(500);
      return status_answer(204);
    });
  }
  std::vector<std::string> deletes() const {
    std::vector<std::string> out;
    for (const auto& line : core_.lines())
      if (line.rfind("DELETE", 0) == 0) out.push_back(line);
    return out;
  }
  std::string connections_;
  std::vector<std::string> selections_;
  // The connection whose close the core refuses, if any.
  std::string refused_id_;
};

std::string conn(const std::string& id, const std::string& chains) {
  // The unknown upload member must be skipped.
  return R"({"id":")" + id + R"(","chains":)" + chains + R"(,"upload":1})";
}

TEST_F(ClosePrevious, ClosesEachConnectionThroughThePreviousNodeOnce) {
  // kId2 appears twice, once with GLOBAL after alpha, and kId3 runs only through beta: kId1 and
  // kId2 are each closed once, in ascending order.
  serve(R"({"connections":[)" + conn(kId2, R"(["alpha","GLOBAL"])") + "," +
            conn(kId1, R"(["alpha"])") + "," + conn(kId3, R"(["beta"])") + "," +
            conn(kId2, R"(["alpha"])") + "]}",
        {"beta"});
  const auto& h = handle();
  EXPECT_EQ(text_of(run(close_previous_node_connections(h, "alpha", "beta"))), "ok");
  EXPECT_EQ(deletes(), (std::vector<std::string>{std::string("DELETE /connections/") + kId1,
                                                 std::string("DELETE /connections/") + kId2}));
}

TEST_F(ClosePrevious, TheFirstCloseThatFailsEndsTheOperation) {
  refused_id_ = kId1;
  serve(
      R"({"connections":[)" + conn(kId2, R"(["alpha"])") + "," + conn(kId1, R"(["alpha"])") + "]}",
      {"beta"});
  const auto& h = handle();
  EXPECT_EQ(text_of(run(close_previous_node_connections(h, "alpha", "beta"))), "controller_failed");
  // The ids go in ascending order: the refused one comes first and the other is not closed.
  EXPECT_EQ(deletes(), std::vector<std::string>{std::string("DELETE /connections/") + kId1});
}

TEST_F(ClosePrevious, RefusesBadArgumentsWithoutAsking) {
  serve(R"({"connections":[]})", {"beta"});
  const auto& h = handle();
  // A previous node equal to the current one, or one not known, is refused before any request.
  EXPECT_EQ(text_of(run(close_previous_node_connections(h, "beta", "beta"))), "controller_failed");
  EXPECT_EQ(text_of(run(close_previous_node_connections(h, "delta", "beta"))), "controller_failed");
  EXPECT_EQ(core_.accepted(), 0u);
}

TEST_F(ClosePrevious, SwitchedSelectionClosesNothing) {
  serve(R"({"connections":[)" + conn(kId1, R"(["alpha"])") + "]}", {"gamma"});
  const auto& h = handle();
  // The selection read gamma, not the expected beta, so nothing is closed.
  EXPECT_EQ(text_of(run(close_previous_node_connections(h, "alpha", "beta"))), "controller_failed");
  EXPECT_TRUE(deletes().empty());
  // The first read says beta and later reads say gamma; the operation still fails before any
  // close.
  serve(R"({"connections":[)" + conn(kId1, R"(["alpha"])") + "]}", {"beta", "gamma"});
  EXPECT_EQ(text_of(run(close_previous_node_connections(h, "alpha", "beta"))), "controller_failed");
  EXPECT_TRUE(deletes().empty());
}

TEST_F(ClosePrevious, OneBadConnectionClosesNothing) {
  const auto& h = handle();
  // A malformed id, a tab in a chain name or 17 chain entries each fail the whole list, even
  // beside a valid alpha connection.
  for (const std::string& bad :
       {conn("not-a-uuid", R"(["beta"])"), conn(kId3, R"(["bad\tname"])"),
        conn(kId3, R"(["a","a","a","a","a","a","a","a","a","a","a","a","a","a","a","a","a"])")}) {
    serve(R"({"connections":[)" + conn(kId1, R"(["alpha"])") + "," + bad + "]}", {"beta"});
    EXPECT_EQ(text_of(run(close_previous_node_connections(h, "alpha", "beta"))),
              "controller_failed")
        << bad;
    EXPECT_TRUE(deletes().empty());
  }
}

TEST_F(ClosePrevious, TakesAListOfAtMost4096ConnectionsOfAtMost16ChainsEach) {
  // The first connection runs through the previous node along 16 chain entries, the most one may
  // have; the rest run elsewhere. A list of 4096 is taken, one of 4097 closes nothing.
  auto list = [](int count) {
    std::string out =
        R"({"connections":[)" +
        conn(kId1, R"(["alpha","b","b","b","b","b","b","b","b","b","b","b","b","b","b","b"])");
    for (int i = 1; i < count; ++i) out += "," + conn(kId3, R"(["beta"])");
    return out + "]}";
  };
  const auto& h = handle();
  serve(list(4096), {"beta"});
  EXPECT_EQ(text_of(run(close_previous_node_connections(h, "alpha", "beta"))), "ok");
  EXPECT_EQ(deletes(), std::vector<std::string>{std::string("DELETE /connections/") + kId1});
  serve(list(4097), {"beta"});
  // The list of 4097 closes nothing; the one DELETE counted is left from the run before, since the
  // lines accumulate.
  EXPECT_EQ(text_of(run(close_previous_node_connections(h, "alpha", "beta"))), "controller_failed");
  EXPECT_EQ(deletes().size(), 1u);
}

TEST_F(ClosePrevious, EndsAtItsOwnDeadline) {
  // The list never comes. The first selection read moves the clock on by 500 ms, so the list
  // request starts later than the operation: its own time-out would end it only at 2.5 s, as
  // "controller_deadline_exceeded".
  bool moved = false;
  core_.route([&](const SeenRequest& r) -> ServerScript {
    if (r.line == "GET /proxies/GLOBAL") {
      // Only the first selection read moves the clock, by 500 ms.
      if (!moved) clock_->advance(500ms);
      moved = true;
      return ok_answer(R"({"now":"beta"})");
    }
    ServerScript silent;
    // The list answer is due an hour later, so it never comes in time.
    silent.delay = std::chrono::hours(1);
    return silent;
  });
  const auto& h = handle();
  const auto from = clock_->now();
  auto closing = start(close_previous_node_connections(h, "alpha", "beta"));
  ASSERT_TRUE(run_until([&] { return core_.requests().size() == 2; }));
  EXPECT_EQ(core_.lines(), (std::vector<std::string>{"GET /proxies/GLOBAL", "GET /connections"}));
  // The operation ends 2 s after it started, as controller_failed, not at 2.5 s.
  expect_ends_at(closing, from, kClosePreviousDeadline);
  ASSERT_TRUE(closing.has_value());
  EXPECT_EQ(text_of(closing.value()), "controller_failed");
}

}  // namespace
