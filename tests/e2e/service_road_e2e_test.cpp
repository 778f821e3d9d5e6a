// The whole service under Wine's service control manager, through the real pipe: the road of a
// desktop client from apply to stop, the controller-backed requests, leases, identity, admission
// and bad input. The scenarios run in order against one service; each leaves it serving.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "service_fixture.h"

namespace e2e {
namespace {

// Whether the system counts the process in a job; nullopt when it cannot say (asking needs query
// access beyond the limited one under Wine).
std::optional<bool> in_a_job(DWORD pid) {
  common::win::UniqueHandle process(::OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid));
  BOOL inside = FALSE;
  if (!process || !::IsProcessInJob(process.get(), nullptr, &inside)) return std::nullopt;
  return inside != FALSE;
}

class Road : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new InstallRoot("road");
    ASSERT_TRUE(root_->ready());
    service_ = new Service(*root_);
    ASSERT_TRUE(service_->registered());
    ASSERT_TRUE(service_->start());
    ASSERT_TRUE(service_->wait_state(SERVICE_RUNNING, 30s));
    session_ = new ClientSession(root_->client_exe());
    ASSERT_TRUE(session_->started());
  }
  static void TearDownTestSuite() {
    delete session_;
    delete service_;
    delete root_;
  }

  static std::string apply_line(std::uint32_t lease_ms = 60000) {
    return "apply " + std::to_string(lease_ms) + " " + two_node_spec().dump();
  }
  // Applies the specification through a session and expects the core ready.
  static void apply_ready(ClientSession& session, std::uint32_t lease_ms = 60000) {
    auto reply = session.reply(apply_line(lease_ms));
    ASSERT_EQ(result_of(reply), "apply") << (reply ? reply->dump() : "");
    const Json& data = (*reply)["result"]["data"];
    ASSERT_EQ(data["outcome"], "ready") << reply->dump();
    EXPECT_EQ(data["status"]["lifecycle"], "ready");
    EXPECT_EQ(data["status"]["selected_node"], "alpha");
  }
  static Json status_of(ClientSession& session) {
    auto reply = session.reply("status");
    return reply ? (*reply)["result"]["data"] : Json();
  }
  // Stops the core through the session and waits until it has ended.
  static void stop_core(ClientSession& session) {
    session.reply("stop");
    EXPECT_TRUE(wait_until([] { return root_->running_cores().empty(); }, 20s));
  }

  static InstallRoot* root_;
  static Service* service_;
  static ClientSession* session_;
};

InstallRoot* Road::root_ = nullptr;
Service* Road::service_ = nullptr;
ClientSession* Road::session_ = nullptr;

TEST_F(Road, CapabilitiesAndStatusAreAnsweredToAnyProcess) {
  auto capabilities = exchange(envelope(Json{{"action", "capabilities"}}, 11));
  ASSERT_EQ(result_of(capabilities), "capabilities");
  EXPECT_EQ((*capabilities)["request_id"], 11);
  EXPECT_EQ((*capabilities)["result"]["data"]["build_version"], "3.0.3");
  EXPECT_EQ((*capabilities)["token"]["service_instance"].get<std::string>().size(), 64u);

  auto status = exchange(envelope(Json{{"action", "status"}}));
  ASSERT_EQ(result_of(status), "status");
  EXPECT_EQ((*status)["result"]["data"]["lifecycle"], "stopped");
}

TEST_F(Road, TheClientAppliesASpecificationAndTheCoreBecomesReady) {
  apply_ready(*session_);
  EXPECT_EQ(root_->running_cores().size(), 1u);
  EXPECT_EQ(root_->generation_folders().size(), 1u);
  const Json status = status_of(*session_);
  EXPECT_EQ(status["lifecycle"], "ready");
  EXPECT_FALSE(status["lease"].is_null());

  // The service put itself into a job, and its core is in it too: the service control manager
  // that started the service is in none, so the job can only be the service's own.
  const std::vector<DWORD> managers = processes_named(L"services.exe");
  ASSERT_EQ(managers.size(), 1u);
  EXPECT_EQ(in_a_job(managers.front()), false);
  EXPECT_EQ(in_a_job(service_->query().dwProcessId), true) << "the service runs outside a job";
  for (const DWORD core : root_->running_cores()) {
    EXPECT_EQ(in_a_job(core), true) << "the core runs outside the service's job";
  }
  EXPECT_NE(root_->lifecycle_log().find(R"("containment":"service_job")"), std::string::npos)
      << root_->lifecycle_log();
}

TEST_F(Road, TheControllerBackedRequestsReachTheCore) {
  auto nodes = session_->reply("nodes");
  ASSERT_EQ(result_of(nodes), "nodes") << (nodes ? nodes->dump() : "");
  const Json& view = (*nodes)["result"]["data"];
  ASSERT_EQ(view["nodes"].size(), 2u);
  EXPECT_EQ(view["nodes"][0]["name"], "alpha");
  EXPECT_EQ(view["nodes"][0]["kind"], "trojan");
  EXPECT_EQ(view["nodes"][1]["kind"], "ss");
  EXPECT_EQ(view["groups"][0]["name"], "GLOBAL");
  EXPECT_EQ(view["selected_node"], "alpha");

  auto probe = session_->reply("probe alpha 1000");
  ASSERT_EQ(result_of(probe), "probe") << (probe ? probe->dump() : "");
  EXPECT_EQ((*probe)["result"]["data"]["delay_ms"], 42);

  auto selected = session_->reply("select beta");
  ASSERT_EQ(result_of(selected), "status") << (selected ? selected->dump() : "");
  EXPECT_EQ((*selected)["result"]["data"]["selected_node"], "beta");
  EXPECT_EQ(status_of(*session_)["selected_node"], "beta");

  auto metrics = session_->reply("metrics");
  ASSERT_EQ(result_of(metrics), "metrics") << (metrics ? metrics->dump() : "");
  EXPECT_TRUE((*metrics)["result"]["data"]["memory"].is_number());

  EXPECT_EQ(result_of(session_->reply("close-all")), "done");
  EXPECT_EQ(result_of(session_->reply("close-previous alpha beta")), "done");
  // A probe outside the allowed time-outs is refused by the runtime.
  EXPECT_EQ(result_of(session_->reply("probe alpha 499")), "invalid_managed_spec");
}

TEST_F(Road, TheLeaseIsRenewed) {
  auto renewed = session_->reply("renew");
  ASSERT_EQ(result_of(renewed), "status");
  EXPECT_GT((*renewed)["result"]["data"]["lease"]["remaining_ms"].get<int>(), 55000);
}

TEST_F(Road, ARequestForAnotherStateIsRefusedWithTheConflict) {
  const Json token = (*session_->reply("status"))["token"];
  const auto raw = [&](Json expected) {
    return session_->reply("raw " +
                           envelope(Json{{"action", "read_nodes"}, {"expected", expected}}).dump());
  };
  Json other = token;
  other["generation"] = token["generation"].get<std::uint64_t>() + 1;
  EXPECT_EQ(result_of(raw(other)), "generation_conflict");
  other["intent_epoch"] = token["intent_epoch"].get<std::uint64_t>() + 1;
  EXPECT_EQ(result_of(raw(other)), "intent_conflict");
  other["service_instance"] = std::string(64, '0');
  EXPECT_EQ(result_of(raw(other)), "instance_conflict");

  Json stale_apply{{"action", "apply_managed"},
                   {"expected", Json{{"service_instance", token["service_instance"]},
                                     {"generation", 0},
                                     {"intent_epoch", token["intent_epoch"]}}},
                   {"spec", two_node_spec()},
                   {"lease_ttl_ms", 60000},
                   {"owner_op", nullptr}};
  EXPECT_EQ(result_of(session_->reply("raw " + envelope(stale_apply).dump())),
            "generation_conflict");
  EXPECT_EQ(status_of(*session_)["lifecycle"], "ready");
}

TEST_F(Road, AClientAtAnotherPathIsRejected) {
  const std::wstring elsewhere = root_->path() + L"\\elsewhere";
  ASSERT_TRUE(::CreateDirectoryW(elsewhere.c_str(), nullptr));
  const std::wstring copy = elsewhere + L"\\zelvor-client.exe";
  ASSERT_TRUE(::CopyFileW(root_->client_exe().c_str(), copy.c_str(), FALSE));
  {
    ClientSession stranger(copy);
    ASSERT_TRUE(stranger.started());
    auto status = stranger.reply("status");
    ASSERT_EQ(result_of(status), "status");
    // Its status is redacted, since it is not the owner's client.
    EXPECT_TRUE((*status)["result"]["data"]["selected_node"].is_null());
    EXPECT_EQ(result_of(stranger.reply(apply_line())), "client_identity_rejected");
    EXPECT_EQ(result_of(stranger.reply("nodes")), "client_identity_rejected");
    EXPECT_EQ(result_of(stranger.reply("stop")), "client_identity_rejected");
  }
  ::DeleteFileW(copy.c_str());
  ::RemoveDirectoryW(elsewhere.c_str());
  EXPECT_EQ(status_of(*session_)["lifecycle"], "ready");
}

TEST_F(Road, ACoreThatCrashesIsRelaunched) {
  const auto before = root_->running_cores();
  ASSERT_EQ(before.size(), 1u);
  const auto generation = status_of(*session_)["token"]["generation"].get<std::uint64_t>();
  ASSERT_TRUE(terminate_process(before.front()));
  ASSERT_TRUE(wait_until(
      [&] {
        const Json status = status_of(*session_);
        return status["lifecycle"] == "ready" &&
               status["token"]["generation"].get<std::uint64_t>() > generation;
      },
      30s));
  const auto after = root_->running_cores();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after.front(), before.front());
  // The relaunch keeps the node the client switched to.
  EXPECT_EQ(status_of(*session_)["selected_node"], "beta");
  EXPECT_NE(root_->lifecycle_log().find(R"("lifecycle":"restoring","error":"core_failed")"),
            std::string::npos);
}

TEST_F(Road, AStopWithoutOwnerOperationEndsTheCore) {
  auto stopped = session_->reply("stop");
  ASSERT_EQ(result_of(stopped), "status");
  EXPECT_EQ((*stopped)["result"]["data"]["lifecycle"], "stopping");
  EXPECT_TRUE(wait_until([] { return root_->running_cores().empty(); }, 20s));
  EXPECT_TRUE(wait_until([] { return status_of(*session_)["lifecycle"] == "stopped"; }, 10s));
  EXPECT_EQ(status_of(*session_)["stop_reason"], "requested");
  EXPECT_TRUE(root_->generation_folders().empty());
}

TEST_F(Road, AStopWithOwnerOperationAnswersOnceTheCoreHasEnded) {
  auto applied = session_->reply("apply-owner 1 60000 " + two_node_spec().dump());
  ASSERT_EQ(result_of(applied), "apply");
  ASSERT_EQ((*applied)["result"]["data"]["outcome"], "ready");
  auto stopped = session_->reply("stop 2");
  ASSERT_EQ(result_of(stopped), "status") << (stopped ? stopped->dump() : "");
  EXPECT_EQ((*stopped)["result"]["data"]["lifecycle"], "stopped");
  EXPECT_TRUE(root_->running_cores().empty());
  // An owner operation that is not newer than the last one is stale.
  EXPECT_EQ(result_of(session_->reply("apply-owner 2 60000 " + two_node_spec().dump())),
            "stale_operation");
}

TEST_F(Road, BadInputClosesTheConnectionAndTheServiceGoesOnServing) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string deep = R"({"protocol":3,"request_id":1,"op":{"action":"status","x":)";
  deep += std::string(15, '[') + std::string(15, ']') + "}}";
  const Case cases[] = {
      {"length 0", std::string(4, '\0')},
      {"8 MiB + 1", std::string("\x01\x00\x80\x00", 4) + "{"},
      {"17 levels", frame(deep)},
      {"repeated key",
       frame(R"({"protocol":3,"protocol":3,"request_id":1,"op":{"action":"status"}})")},
      {"not JSON", frame("status please")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PipeEnd end = PipeEnd::open();
    ASSERT_TRUE(end.valid());
    end.write(c.bytes);
    EXPECT_EQ(end.read_to_end(), "");
    EXPECT_EQ(result_of(exchange(envelope(Json{{"action", "capabilities"}}))), "capabilities");
  }
}

TEST_F(Road, AClientThatStallsIsClosedAtTheTwoSecondDeadline) {
  // The service's deadline starts once it has the connection, so never before this: a loaded
  // machine only makes the wait longer.
  const auto started = std::chrono::steady_clock::now();
  PipeEnd end = PipeEnd::open();
  ASSERT_TRUE(end.valid());
  ASSERT_TRUE(end.write(std::string("\x20\x00", 2)));
  EXPECT_EQ(end.read_to_end(), "");
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, 1500ms);
  EXPECT_EQ(result_of(exchange(envelope(Json{{"action", "capabilities"}}))), "capabilities");
}

TEST_F(Road, TheSixteenthConnectionIsBusyAndTheSeventeenthIsLetGo) {
  std::vector<PipeEnd> held;
  for (int i = 0; i < 15; ++i) {
    held.push_back(PipeEnd::open());
    ASSERT_TRUE(held.back().valid()) << i;
  }
  PipeEnd sixteenth = PipeEnd::open();
  ASSERT_TRUE(sixteenth.valid());
  PipeEnd seventeenth = PipeEnd::open();
  ASSERT_TRUE(seventeenth.valid());
  // Let go without being read: a whole request gets no answer (the write itself may already
  // find the connection closed). A connection that was served would be answered.
  (void)seventeenth.write(frame(envelope(Json{{"action", "capabilities"}}).dump()));
  EXPECT_EQ(seventeenth.read_to_end(), "");

  // Busy mode: an apply is answered busy, before the identity gate.
  ASSERT_TRUE(sixteenth.write(frame(
      envelope(
          Json{{"action", "apply_managed"},
               {"expected", Json{{"service_instance", ""}, {"generation", 0}, {"intent_epoch", 0}}},
               {"spec", two_node_spec()},
               {"lease_ttl_ms", 60000},
               {"owner_op", nullptr}})
          .dump())));
  EXPECT_EQ(result_of(sixteenth.read_reply()), "busy");

  // The overflow permit is free again: the next client is admitted in busy mode.
  PipeEnd next = PipeEnd::open();
  ASSERT_TRUE(next.write(frame(envelope(Json{{"action", "capabilities"}}).dump())));
  EXPECT_EQ(result_of(next.read_reply()), "capabilities");
  held.clear();
  EXPECT_EQ(result_of(exchange(envelope(Json{{"action", "capabilities"}}))), "capabilities");
}

TEST_F(Road, ALeaseThatRunsOutStopsTheCore) {
  // The lease runs from the apply's admission: it outlasts the apply's own deadline for
  // readiness, so that it runs out only after the apply, however slow the machine.
  apply_ready(*session_, 15000);
  ASSERT_EQ(root_->running_cores().size(), 1u);
  EXPECT_TRUE(wait_until([] { return root_->running_cores().empty(); }, 60s));
  EXPECT_TRUE(wait_until([] { return status_of(*session_)["lifecycle"] == "stopped"; }, 10s));
  EXPECT_EQ(status_of(*session_)["stop_reason"], "lease_expired");
}

TEST_F(Road, TheCoreEndsWhenTheLeaseOwnersProcessExits) {
  {
    ClientSession owner(root_->client_exe());
    ASSERT_TRUE(owner.started());
    apply_ready(owner);
    ASSERT_EQ(root_->running_cores().size(), 1u);
    owner.end();
  }
  EXPECT_TRUE(wait_until([] { return root_->running_cores().empty(); }, 20s));
  EXPECT_TRUE(wait_until([] { return status_of(*session_)["lifecycle"] == "stopped"; }, 10s));
  EXPECT_EQ(status_of(*session_)["stop_reason"], "client_exited");
}

TEST_F(Road, AServiceStopWithACoreRunningEndsItAndReportsCleanExitCodes) {
  apply_ready(*session_);
  ASSERT_EQ(root_->running_cores().size(), 1u);
  ASSERT_TRUE(service_->stop());
  ASSERT_TRUE(service_->wait_state(SERVICE_STOPPED, 30s));
  const auto stopped = service_->query();
  EXPECT_EQ(stopped.dwWin32ExitCode, 0u);
  EXPECT_EQ(stopped.dwServiceSpecificExitCode, 0u);
  EXPECT_TRUE(wait_until([] { return root_->running_cores().empty(); }, 10s));
  EXPECT_NE(root_->lifecycle_log().find(R"("lifecycle":"stopped")"), std::string::npos);
}

}  // namespace
}  // namespace e2e
