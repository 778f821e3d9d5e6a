// The service operations and the verification against Wine's service control manager, release
// build (no Wine test profile): configurations round-trip through the real service manager, a
// deleted service stays while a handle is open, and whatever runs under "zelvor_service" is
// refused unless it is proven to be the install's own: under Wine no process is LocalSystem.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "managed_v3/identity/win/process_checks.h"
#include "managed_v3/identity/win/service_pipe.h"
#include "managed_v3/identity/win/service_process_system.h"
#include "service_test_support.h"
#include "tests/common/checked.h"
#include "tests/txn/scm/scm_test_support.h"
#include "txn/engine/service_steps.h"
#include "txn/scm/service_config.h"
#include "txn/scm/service_delete.h"
#include "txn/scm/service_query.h"
#include "txn/scm/service_run.h"

namespace txn::scm {
namespace {

using namespace std::chrono_literals;
using test_support::outcome;
using test_support::stand_in_command;

model::ScmConfig config_for(const std::u16string& command, std::string start_type = "demand") {
  return test_support::service_config(std::string(command.begin(), command.end()),
                                      std::move(start_type));
}

// A value of the service's registry key of the given type (RRF_RT_*); none when it is missing.
std::optional<std::vector<wchar_t>> registry_value(const wchar_t* value, DWORD type) {
  std::vector<wchar_t> data(4096, L'\0');
  DWORD size = static_cast<DWORD>(data.size() * sizeof(wchar_t));
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, L"System\\CurrentControlSet\\Services\\zelvor_service",
                     value, type, nullptr, data.data(), &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return data;
}

// A REG_MULTI_SZ value entry by entry, "<missing>" for none.
std::vector<std::wstring> registry_list(const wchar_t* value) {
  const auto data = registry_value(value, RRF_RT_REG_MULTI_SZ);
  if (!data) return {L"<missing>"};
  std::vector<std::wstring> entries;
  for (const wchar_t* at = data->data(); *at != L'\0'; at += entries.back().size() + 1) {
    entries.emplace_back(at);
  }
  return entries;
}

// A REG_SZ value, "<missing>" for none.
std::wstring registry_text(const wchar_t* value) {
  const auto data = registry_value(value, RRF_RT_REG_SZ);
  return data ? std::wstring(data->data()) : L"<missing>";
}

class ServiceManager : public testing::Test {
 protected:
  test_support::ServiceCleanup cleanup_;
  test_support::RealServices real_;
};

TEST_F(ServiceManager, ConfigurationsRoundTripThroughTheServiceManager) {
  auto missing = query_config(real_.services);
  ASSERT_TRUE(missing.ok()) << missing.error().to_string();
  EXPECT_FALSE(missing->has_value());

  model::ScmConfig first =
      config_for(u"\"C:\\Zelvor Test\\resources\\zelvor-service.exe\"", "auto");
  first.dependencies = {"+NetworkProvider", "Tcpip"};
  ASSERT_EQ(outcome(apply_config(real_.services, first)), "ok");
  // Wine keeps the dependency list where Windows does, but its QueryServiceConfigW reports none
  // (reading a list back is shown with the fake service manager).
  EXPECT_EQ(registry_list(L"DependOnGroup"), std::vector<std::wstring>{L"NetworkProvider"});
  EXPECT_EQ(registry_list(L"DependOnService"), std::vector<std::wstring>{L"Tcpip"});
  first.dependencies.clear();
  auto read = query_config(real_.services);
  ASSERT_TRUE(read.ok() && read->has_value()) << outcome(read);
  EXPECT_EQ((*read)->config, first);
  EXPECT_EQ((*read)->state, ServiceRunState::stopped);
  // Created in no load-order group.
  EXPECT_EQ(registry_text(L"Group"), L"<missing>");

  // Another program makes it a shared-process service under another log-on account.
  {
    common::win::ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    common::win::ServiceHandle service(
        ::OpenServiceW(manager.get(), L"zelvor_service", SERVICE_CHANGE_CONFIG));
    ASSERT_TRUE(::ChangeServiceConfigW(
        service.get(), SERVICE_WIN32_SHARE_PROCESS, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr,
        nullptr, nullptr, nullptr, L"NT AUTHORITY\\LocalService", L"", nullptr))
        << ::GetLastError();
  }
  // Rewritten whole: every field, type and account back, the description cleared.
  model::ScmConfig second = config_for(u"C:\\Other\\zelvor-service.exe");
  second.error_control = "severe";
  second.display_name = "Zelvor Service (test)";
  second.description.reset();
  ASSERT_EQ(outcome(apply_config(real_.services, second)), "ok");
  read = query_config(real_.services);
  ASSERT_TRUE(read.ok() && read->has_value()) << outcome(read);
  EXPECT_EQ((*read)->config, second);
  EXPECT_EQ(registry_list(L"DependOnService"), std::vector<std::wstring>{L"<missing>"});

  ASSERT_EQ(outcome(disable_service(real_.services)), "ok");
  read = query_config(real_.services);
  ASSERT_TRUE(read.ok() && read->has_value());
  second.start_type = "disabled";
  EXPECT_EQ((*read)->config, second);
  EXPECT_EQ(outcome(start_service(real_.services)), "os:1058");

  EXPECT_EQ(test_support::value_of(delete_service(real_.services)), Deletion::gone);
  EXPECT_EQ(test_support::value_of(delete_service(real_.services)), Deletion::gone);
  EXPECT_EQ(outcome(disable_service(real_.services)), "os:1060");
}

TEST_F(ServiceManager, ADescriptionIsReadUpToSixtyFourKiB) {
  // The size asked for is the 8-byte record and the text with its NUL: 32763 units fill 65536
  // bytes exactly, one unit more is refused with the error of the call that asked.
  model::ScmConfig config = config_for(u"C:\\Zelvor Test\\zelvor-service.exe");
  for (const auto& [units, result] :
       std::vector<std::pair<std::size_t, std::string>>{{32763, "ok"}, {32764, "os:122"}}) {
    SCOPED_TRACE(units);
    config.description = std::string(units, 'd');
    ASSERT_EQ(outcome(apply_config(real_.services, config)), "ok");
    const auto read = query_config(real_.services);
    EXPECT_EQ(outcome(read), result);
    if (result == "ok" && read.ok() && read->has_value()) {
      EXPECT_EQ((*read)->config.description, config.description);
    }
  }
}

// Read back raw: the names and numbers of one table would round-trip even when swapped.
TEST_F(ServiceManager, CodedFieldsReachTheServiceManagerAsItsNumbers) {
  const struct {
    const char* start_type;
    DWORD start_number;
    const char* error_control;
    DWORD error_number;
  } rows[] = {
      {"auto", SERVICE_AUTO_START, "ignore", SERVICE_ERROR_IGNORE},
      {"demand", SERVICE_DEMAND_START, "normal", SERVICE_ERROR_NORMAL},
      {"disabled", SERVICE_DISABLED, "severe", SERVICE_ERROR_SEVERE},
      {"auto", SERVICE_AUTO_START, "critical", SERVICE_ERROR_CRITICAL},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.start_type) + " " + row.error_control);
    model::ScmConfig config = config_for(u"C:\\Zelvor Test\\zelvor-service.exe", row.start_type);
    config.error_control = row.error_control;
    ASSERT_EQ(outcome(apply_config(real_.services, config)), "ok");
    common::win::ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    common::win::ServiceHandle service(
        ::OpenServiceW(manager.get(), L"zelvor_service", SERVICE_QUERY_CONFIG));
    std::vector<std::uint64_t> words(1024, 0);
    auto* stored = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(words.data());
    DWORD needed = 0;
    ASSERT_TRUE(::QueryServiceConfigW(service.get(), stored, 8192, &needed)) << ::GetLastError();
    EXPECT_EQ(stored->dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
    EXPECT_EQ(stored->dwStartType, row.start_number);
    EXPECT_EQ(stored->dwErrorControl, row.error_number);
    const auto read = query_config(real_.services);
    ASSERT_TRUE(read.ok() && read->has_value()) << outcome(read);
    EXPECT_EQ((*read)->config, config);
  }
}

TEST_F(ServiceManager, AConfigurationIsReadIntoEightKiB) {
  // The 64-byte record and its texts with their NULs (account, display name, binary path, and
  // an empty load-order group and dependency list): a path of 4034 units fills 8192 bytes
  // exactly, one unit more is refused with the error of the call.
  for (const auto& [units, result] :
       std::vector<std::pair<std::size_t, std::string>>{{4034, "ok"}, {4035, "os:122"}}) {
    SCOPED_TRACE(units);
    const std::u16string name = u"\\zelvor-service.exe";
    model::ScmConfig config =
        config_for(u"C:\\" + std::u16string(units - 3 - name.size(), u'p') + name);
    ASSERT_EQ(outcome(apply_config(real_.services, config)), "ok");
    const auto read = query_config(real_.services);
    EXPECT_EQ(outcome(read), result);
    if (result == "ok" && read.ok() && read->has_value()) {
      EXPECT_EQ((*read)->config, config);
    }
  }
}

TEST_F(ServiceManager, ADeletedServiceStaysWhileAnotherHandleIsOpen) {
  ASSERT_EQ(outcome(apply_config(real_.services, config_for(stand_in_command()))), "ok");
  common::win::ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  common::win::ServiceHandle held(
      ::OpenServiceW(manager.get(), L"zelvor_service", SERVICE_QUERY_STATUS));
  ASSERT_TRUE(held.valid());
  EXPECT_EQ(test_support::value_of(delete_service(real_.services)), Deletion::pending);
  EXPECT_EQ(test_support::value_of(delete_service(real_.services)), Deletion::pending);
  // Restoring the absence of the service fails the same way and starts nothing.
  EXPECT_EQ(outcome(engine::ensure_service(real_.system, std::nullopt, false)), "os:1072");
  held.reset();
  EXPECT_EQ(test_support::value_of(delete_service(real_.services)), Deletion::gone);
}

TEST_F(ServiceManager, StartWaitAndTheReleaseBuildsRefusals) {
  ASSERT_EQ(outcome(engine::ensure_service(real_.system, config_for(stand_in_command()), true)),
            "ok");
  auto stable = engine::query_service_stable(real_.system);
  ASSERT_TRUE(stable.ok() && stable->has_value()) << outcome(stable);
  EXPECT_EQ((*stable)->state, ServiceRunState::running);
  EXPECT_EQ(outcome(start_service(real_.services)), "ok");

  // The stand-in's binary is not named "zelvor-service.exe": nothing is stopped.
  EXPECT_EQ(outcome(stop_and_wait(real_.services, real_.clock, 5s)), "unsafe_installation");
  auto still = query_config(real_.services);
  ASSERT_TRUE(still.ok() && still->has_value());
  EXPECT_EQ((*still)->state, ServiceRunState::running);
}

TEST_F(ServiceManager, TheReleaseVerificationRefusesAServerThatIsNotLocalSystem) {
  ASSERT_EQ(outcome(apply_config(real_.services, config_for(stand_in_command(L"--serve-pipe")))),
            "ok");
  // A refusal comes only before the budget has run out (after it, any end is a start time-out).
  auto verified = engine::start_and_verify_service(real_.system, test_support::stand_in_path());
  ASSERT_FALSE(verified.ok());
  EXPECT_EQ(verified.error().text, "service_identity_rejected");
  EXPECT_EQ(verified.error().kind, common::IoErrorKind::other);

  // The server is the service's own running process; its user is the reason.
  common::win::ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  common::win::ServiceHandle service(
      ::OpenServiceW(manager.get(), L"zelvor_service", SERVICE_QUERY_STATUS));
  const DWORD pid = test_support::service_status(service.get()).dwProcessId;
  ASSERT_NE(pid, 0u);
  auto process = managed_v3::identity::open_live_process(pid);
  ASSERT_TRUE(process.ok());
  EXPECT_FALSE(managed_v3::identity::check_process_user_is_system(process->handle.get()).ok());
  auto running = managed_v3::identity::running_service_pid();
  ASSERT_TRUE(running.ok());
  EXPECT_EQ(*running, pid);
}

// A verification that first lets the started service go on: the service's start request has been
// answered by then.
class ReleasingVerifier final : public sys::ServiceVerifier {
 public:
  ReleasingVerifier(sys::ServiceVerifier& inner, HANDLE event) : inner_(inner), event_(event) {}
  common::IoResult<void> verify_started_service(const sys::Path& expected_binary,
                                                Duration budget) override {
    ::SetEvent(event_);
    return inner_.verify_started_service(expected_binary, budget);
  }

 private:
  sys::ServiceVerifier& inner_;
  HANDLE event_;
};

TEST_F(ServiceManager, AServiceThatStopsDuringStartUpReportsItsCode) {
  // The service stops only once its start has been answered, as on Windows, where the answer
  // comes when the request reaches the service (Wine's comes at its first status change, and
  // fails when that status already reads STOPPED).
  const wchar_t* const event_name = L"Global\\zelvor-test-stand-in-stops";
  common::win::UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, event_name));
  ASSERT_TRUE(event);
  ASSERT_EQ(outcome(apply_config(real_.services,
                                 config_for(stand_in_command(L"--exit-specific 1203 --stop-on " +
                                                             std::wstring(event_name))))),
            "ok");
  ReleasingVerifier releasing(real_.system.service_verifier, event.get());
  const sys::System& real = real_.system;
  sys::System released{real.files,           real.clock,     real.program,
                       real.services,        releasing,      real.registry,
                       real.restart_manager, real.processes, real.children};
  auto verified = engine::start_and_verify_service(released, test_support::stand_in_path());
  ASSERT_FALSE(verified.ok());
  EXPECT_EQ(verified.error().text, "startup_service_stopped_specific:1203");
  EXPECT_EQ(verified.error().os_error, 0u);
}

// Waits until the service reports `state` (bounded); the status last read.
SERVICE_STATUS_PROCESS wait_for_state(SC_HANDLE service, DWORD state) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  SERVICE_STATUS_PROCESS status = test_support::service_status(service);
  while (status.dwCurrentState != state && std::chrono::steady_clock::now() < end) {
    ::Sleep(20);
    status = test_support::service_status(service);
  }
  return status;
}

// The process checks of the installed service's proof over the real service manager and real
// processes: a stopped service has no process; a running one whose process is not LocalSystem
// (under Wine none is) is refused; once it stops, the process the proof saw has ended and both
// re-checks accept, while a process that still lives (this test's own) fails both.
TEST_F(ServiceManager, TheIdentityProofsProcessChecksOverTheRealServiceManager) {
  using managed_v3::identity::check_service_process_gone;
  using managed_v3::identity::check_service_process_unchanged;
  using managed_v3::identity::WinServiceProcessSystem;
  ASSERT_EQ(outcome(apply_config(real_.services, config_for(stand_in_command()))), "ok");
  common::win::ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  common::win::ServiceHandle service(
      ::OpenServiceW(manager.get(), L"zelvor_service", SERVICE_QUERY_STATUS | SERVICE_STOP));
  ASSERT_TRUE(service);
  const std::u16string binary = test_support::stand_in_path();
  const std::wstring expected(binary.begin(), binary.end());
  WinServiceProcessSystem system{service.get(), expected};

  auto stopped = system.query_status();
  ASSERT_TRUE(stopped.ok()) << stopped.error().to_string();
  EXPECT_EQ(stopped->state, managed_v3::identity::kServiceStateStopped);
  EXPECT_EQ(stopped->process_id, 0u);
  auto none = managed_v3::identity::prove_service_process(system);
  ASSERT_TRUE(none.ok()) << none.error().to_string();
  EXPECT_FALSE(none->running);

  ASSERT_EQ(outcome(start_service(real_.services)), "ok");
  const DWORD pid = wait_for_state(service.get(), SERVICE_RUNNING).dwProcessId;
  ASSERT_NE(pid, 0u);
  auto running = system.query_status();
  ASSERT_TRUE(running.ok());
  EXPECT_EQ(running->process_id, pid);
  EXPECT_EQ(outcome(managed_v3::identity::prove_service_process(system)),
            "service_identity_rejected");

  // What a proof would have kept of that process, and of one that is not the service's.
  managed_v3::identity::ProvenServiceProcess<WinServiceProcessSystem> seen;
  auto process = system.open_live_process(pid);
  ASSERT_TRUE(process.ok());
  seen.running = true;
  seen.process = std::move(*process);
  seen.process_id = pid;
  managed_v3::identity::ProvenServiceProcess<WinServiceProcessSystem> alive;
  auto own = system.open_live_process(::GetCurrentProcessId());
  ASSERT_TRUE(own.ok());
  alive.running = true;
  alive.process = std::move(*own);
  alive.process_id = pid;

  EXPECT_EQ(outcome(check_service_process_unchanged(system, seen)), "ok");
  EXPECT_EQ(outcome(check_service_process_gone(system, seen)), "service_identity_rejected");

  SERVICE_STATUS ignored{};
  ASSERT_TRUE(::ControlService(service.get(), SERVICE_CONTROL_STOP, &ignored));
  ASSERT_EQ(wait_for_state(service.get(), SERVICE_STOPPED).dwCurrentState,
            static_cast<DWORD>(SERVICE_STOPPED));
  // The wait of the first check lets the process finish ending.
  EXPECT_EQ(outcome(check_service_process_gone(system, seen)), "ok");
  EXPECT_EQ(outcome(check_service_process_unchanged(system, seen)), "ok");
  EXPECT_EQ(outcome(check_service_process_unchanged(system, alive)), "service_identity_rejected");
  EXPECT_EQ(outcome(check_service_process_gone(system, alive)), "service_identity_rejected");
}

}  // namespace
}  // namespace txn::scm
