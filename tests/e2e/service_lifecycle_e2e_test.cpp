// The service's own life under Wine's service control manager: a STOP while an apply is under
// way, a restart that makes a new instance, and starts that fail at the stage of their first
// failing step.
#include <gtest/gtest.h>

#include "service_fixture.h"

namespace e2e {
namespace {

constexpr const wchar_t* kPipeName = L"\\\\.\\pipe\\zelvor-service-v3";

TEST(ServiceLifecycle, AStopDuringAnApplyEndsTheCoreAndReportsCleanExitCodes) {
  InstallRoot root("stop");
  ASSERT_TRUE(root.ready());
  // The core never answers its controller: the apply goes on confirming it until the service's
  // readiness deadline, the longest the STOP below can take to come.
  root.set_core_faults("never_listen=1\n");
  Service service(root);
  ASSERT_TRUE(service.registered());
  ASSERT_TRUE(service.start());
  ASSERT_TRUE(service.wait_state(SERVICE_RUNNING, 30s));

  ClientSession client(root.client_exe());
  ASSERT_TRUE(client.started());
  client.send("apply 60000 " + two_node_spec().dump());
  ASSERT_TRUE(wait_until([&] { return !root.running_cores().empty(); }, 20s));

  ASSERT_TRUE(service.stop());
  ASSERT_TRUE(service.wait_state(SERVICE_STOPPED, 30s));
  const auto stopped = service.query();
  EXPECT_EQ(stopped.dwWin32ExitCode, 0u);
  EXPECT_EQ(stopped.dwServiceSpecificExitCode, 0u);
  EXPECT_TRUE(wait_until([&] { return root.running_cores().empty(); }, 10s));
  // The apply's connection was ended without a reply.
  EXPECT_EQ(client.next_line(), "closed");
  EXPECT_TRUE(root.generation_folders().empty());
}

TEST(ServiceLifecycle, AStartWhileAnotherProcessHoldsEveryInstanceStopsWithThePipeStage) {
  InstallRoot root("pipe");
  ASSERT_TRUE(root.ready());
  // Wine does not enforce the first-instance flag; holding every instance of the name makes the
  // service's creation fail all the same.
  std::vector<common::win::UniqueHandle> held;
  for (int i = 0; i < 18; ++i) {
    held.emplace_back(::CreateNamedPipeW(kPipeName, PIPE_ACCESS_DUPLEX,
                                         PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 18, 65536,
                                         65536, 0, nullptr));
    ASSERT_TRUE(held.back().valid()) << i << " " << ::GetLastError();
  }
  Service service(root);
  ASSERT_TRUE(service.registered());
  ASSERT_TRUE(service.start());
  ASSERT_TRUE(service.wait_state(SERVICE_STOPPED, 30s));
  auto stopped = service.query();
  EXPECT_EQ(stopped.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
  EXPECT_EQ(stopped.dwServiceSpecificExitCode, 1205u);

  // With the instances released the same service starts, serves and stops cleanly.
  held.clear();
  ASSERT_TRUE(service.start());
  ASSERT_TRUE(service.wait_state(SERVICE_RUNNING, 30s));
  // Running, the service takes STOP only.
  EXPECT_EQ(service.query().dwControlsAccepted, static_cast<DWORD>(SERVICE_ACCEPT_STOP));
  EXPECT_EQ(result_of(exchange(envelope(Json{{"action", "capabilities"}}))), "capabilities");
  ASSERT_TRUE(service.stop());
  ASSERT_TRUE(service.wait_state(SERVICE_STOPPED, 30s));
  stopped = service.query();
  EXPECT_EQ(stopped.dwWin32ExitCode, 0u);
  EXPECT_EQ(stopped.dwServiceSpecificExitCode, 0u);
}

// Each run of the service is an instance of its own: a client that kept the token of the run
// before a restart is refused with instance_conflict, whatever else of the token still matches.
TEST(ServiceLifecycle, ARestartedServiceIsANewInstanceThatRefusesTheFormerTokens) {
  InstallRoot root("restart");
  ASSERT_TRUE(root.ready());
  Service service(root);
  ASSERT_TRUE(service.registered());
  ASSERT_TRUE(service.start());
  ASSERT_TRUE(service.wait_state(SERVICE_RUNNING, 30s));
  // The client sends every request with the token of the latest reply it got.
  ClientSession client(root.client_exe());
  ASSERT_TRUE(client.started());
  const auto before = client.reply("status");
  ASSERT_EQ(result_of(before), "status");
  const std::string first = (*before)["token"]["service_instance"];

  ASSERT_TRUE(service.stop());
  ASSERT_TRUE(service.wait_state(SERVICE_STOPPED, 30s));
  ASSERT_TRUE(service.start());
  ASSERT_TRUE(service.wait_state(SERVICE_RUNNING, 30s));

  // No lease, hold or owner operation stands before the token check of the new run, and its
  // generation and intent epoch are those of the former token (0 and 0): only the instance differs.
  const auto refused = client.reply("apply 60000 " + two_node_spec().dump());
  ASSERT_EQ(result_of(refused), "instance_conflict") << (refused ? refused->dump() : "");
  const Json& token = (*refused)["token"];
  EXPECT_EQ(token["generation"], (*before)["token"]["generation"]);
  EXPECT_EQ(token["intent_epoch"], (*before)["token"]["intent_epoch"]);
  const std::string second = token["service_instance"];
  EXPECT_EQ(second.size(), 64u);
  EXPECT_NE(second, first);
  EXPECT_TRUE(root.running_cores().empty());
  // With the new run's token (from the refusal's reply) the same client is served.
  const auto stopped = client.reply("stop");
  ASSERT_EQ(result_of(stopped), "status") << (stopped ? stopped->dump() : "");
  EXPECT_EQ((*stopped)["token"]["service_instance"], second);
}

// A file where the service expects one of its own folders: the start fails at the stage of that
// folder, and nothing of the later stages is made.
TEST(ServiceLifecycle, AFileInPlaceOfTheServicesFoldersStopsTheStartAtTheirStage) {
  struct Case {
    const wchar_t* blocked;
    DWORD stage;
    const wchar_t* untouched;
  };
  const Case cases[] = {
      {L"service-logs", 1203, L".zelvor-service-v3"},
      {L".zelvor-service-v3", 1202, nullptr},
  };
  for (const auto& c : cases) {
    InstallRoot root("stage");
    ASSERT_TRUE(root.ready());
    ASSERT_TRUE(write_file(root.path() + L"\\" + c.blocked, "not a folder"));
    Service service(root);
    ASSERT_TRUE(service.registered());
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(service.wait_state(SERVICE_STOPPED, 30s));
    const auto stopped = service.query();
    EXPECT_EQ(stopped.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
    EXPECT_EQ(stopped.dwServiceSpecificExitCode, c.stage);
    if (c.untouched) {
      EXPECT_EQ(::GetFileAttributesW((root.path() + L"\\" + c.untouched).c_str()),
                INVALID_FILE_ATTRIBUTES);
    }
  }
}

}  // namespace
}  // namespace e2e
