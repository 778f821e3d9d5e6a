// The service control manager operations over the in-memory service manager.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/common/checked.h"
#include "tests/txn/fake/fake_clock.h"
#include "tests/txn/fake/fake_service_control.h"
#include "tests/txn/scm/scm_test_support.h"
#include "txn/scm/config_mapping.h"
#include "txn/scm/service_config.h"
#include "txn/scm/service_delete.h"
#include "txn/scm/service_query.h"
#include "txn/scm/service_run.h"
#include "txn/sys/win32_error.h"

namespace txn::scm {
namespace {

using namespace std::chrono_literals;
using fake::FakeService;
using fake::FakeServiceControl;
using Call = FakeServiceControl::Call;
using test_support::value_of;

const std::u16string kName = u"zelvor_service";
const std::u16string kBinary = u"\"C:\\Zelvor\\resources\\zelvor-service.exe\"";

model::ScmConfig desired() {
  return model::desired_scm_config("C:\\Zelvor");
}

// The error's text and kind, or "os:N" for a Windows error, or "ok".
template <class T>
std::string outcome(const common::IoResult<T>& result) {
  return test_support::outcome(result, true);
}

class Scm : public testing::Test {
 protected:
  FakeServiceControl services_;
  fake::FakeClock clock_;
};

// The first apply creates the service; `created` keeps that record so a rewrite of a different
// service can be compared to it field by field.
TEST_F(Scm, ApplyConfigCreatesOrRewritesToTheSameConfiguration) {
  ASSERT_EQ(outcome(apply_config(services_, desired())), "ok");
  EXPECT_EQ(services_.count(Call::create_service), 1u);
  ASSERT_NE(services_.find(kName), nullptr);
  const sys::ServiceConfigRecord created = services_.find(kName)->config;

  // An existing service with other values, description included, ends the same.
  FakeServiceControl other;
  // Every field that `desired()` sets differs here (binary, start type, error control, dependency,
  // account, display name), so an equal result shows that the rewrite replaces each of them.
  auto record = FakeServiceControl::record(u"C:\\old\\x.exe --flag");
  record.start_type = 4;
  record.error_control = 3;
  record.dependencies = {u"Tcpip"};
  record.account = u"NT AUTHORITY\\LocalService";
  record.display_name = u"Old";
  other.install(kName, record, u"old description");
  ASSERT_EQ(outcome(apply_config(other, desired())), "ok");
  // The service already exists, so the write changes it in place and never creates it.
  EXPECT_EQ(other.count(Call::create_service), 0u);
  EXPECT_EQ(other.find(kName)->config, created);
  EXPECT_EQ(other.find(kName)->description, u"Zelvor managed runtime v3");

  // Reading back through `query_config` maps the stored record to the same model `desired()`
  // produced, and a freshly written service reads as stopped.
  auto read = query_config(other);
  ASSERT_TRUE(read.ok() && read->has_value());
  EXPECT_EQ((*read)->config, desired());
  EXPECT_EQ((*read)->state, ServiceRunState::stopped);
  // Each operation closes every handle it opened, on both fakes.
  EXPECT_EQ(services_.open_handles(), 0u);
  EXPECT_EQ(other.open_handles(), 0u);
}

TEST_F(Scm, CodedFieldsAndTextsAreCheckedBeforeTheServiceManagerIsOpened) {
  const struct {
    const char* name;
    model::ScmConfig config;
    std::string expected;
  } cases[] = {
      {"start type in another case",
       [] {
         auto c = desired();
         // Only the case differs from an accepted value, so coded names are matched
         // case-sensitively.
         c.start_type = "Auto";
         return c;
       }(),
       "start type/invalid_input"},
      {"error control unknown",
       [] {
         auto c = desired();
         c.error_control = "fatal";
         return c;
       }(),
       "error control/invalid_input"},
      {"shared process",
       [] {
         auto c = desired();
         c.service_type = "share_process";
         return c;
       }(),
       "unsupported service type/invalid_input"},
      {"NUL in the display name",
       [] {
         auto c = desired();
         // The explicit length 14 keeps the NUL and the text after it; building the string from
         // the literal alone would stop at the NUL and pass validation.
         c.display_name = std::string("Zelvor\0Service", 14);
         return c;
       }(),
       "embedded NUL/invalid_input"},
      {"NUL in a dependency",
       [] {
         auto c = desired();
         c.dependencies = {std::string("a\0b", 3)};
         return c;
       }(),
       "embedded NUL/invalid_input"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(apply_config(services_, c.config)), c.expected) << c.name;
  }
  // No call at all is recorded, not even opening the manager, so every rejection above comes from
  // validation alone.
  EXPECT_TRUE(services_.calls.empty());
}

TEST_F(Scm, EveryFailedCallOfTheWriteIsReturned) {
  // Each write step fails in turn, and its OS error must come back unchanged as "os:5".
  for (const Call call : {Call::open_manager, Call::open_service, Call::create_service,
                          Call::change_config, Call::change_description}) {
    FakeServiceControl services;
    // The service exists except where its creation is the call that fails.
    if (call != Call::create_service) {
      services.install(kName, FakeServiceControl::record(u"C:\\old\\x.exe"), u"old");
    }
    services.fail(call, sys::kErrorAccessDenied);
    EXPECT_EQ(outcome(apply_config(services, desired())), "os:5") << static_cast<int>(call);
    // Handles opened before the failing step are closed as well.
    EXPECT_EQ(services.open_handles(), 0u);
  }
}

TEST_F(Scm, DescriptionsAndDependencyGroupsRoundTrip) {
  auto config = desired();
  config.description.reset();
  config.dependencies = {"+NetworkProvider", "Tcpip"};
  // The stale description makes it visible that an absent description overwrites it instead of
  // leaving it.
  services_.install(kName, FakeServiceControl::record(kBinary), u"stale");
  ASSERT_EQ(outcome(apply_config(services_, config)), "ok");
  // An absent description is written as the empty text, which clears it.
  EXPECT_EQ(services_.find(kName)->description, u"");
  EXPECT_EQ(services_.find(kName)->config.dependencies,
            (std::vector<std::u16string>{u"+NetworkProvider", u"Tcpip"}));
  auto read = query_config(services_);
  ASSERT_TRUE(read.ok() && read->has_value());
  // The empty text written for the absent description reads back as absent, so the round trip
  // compares equal.
  EXPECT_EQ((*read)->config, config);
}

TEST_F(Scm, QueryConfigRefusesWhatItCannotMap) {
  // `with` starts from the standard record for `kBinary` and applies one change, so each case
  // differs from an accepted record in a single field.
  const auto with = [](auto change) {
    auto record = FakeServiceControl::record(kBinary);
    change(record);
    return record;
  };
  const struct {
    const char* name;
    sys::ServiceConfigRecord record;
    std::optional<std::u16string> description;
    std::string expected;
  } cases[] = {
      {"interactive bit", with([](auto& r) { r.service_type = 0x110; }), std::nullopt,
       "unsupported service type/invalid_data"},
      {"no account", with([](auto& r) { r.account.reset(); }), std::nullopt,
       "missing service account/invalid_data"},
      {"lone surrogate", with([](auto& r) { r.display_name = std::u16string(1, u'\xD800'); }),
       std::nullopt, "non-Unicode SCM value/invalid_data"},
      {"start type 5", with([](auto& r) { r.start_type = 5; }), std::nullopt,
       "start type out of range/other"},
      {"error control 4", with([](auto& r) { r.error_control = 4; }), std::nullopt,
       "error control out of range/other"},
      {"bad description", with([](auto&) {}), std::u16string(1, u'\xDC00'),
       "invalid SCM description/invalid_data"},
      {"empty description", with([](auto&) {}), u"", "ok"},
  };
  for (const auto& c : cases) {
    FakeServiceControl services;
    services.install(kName, c.record, c.description);
    auto read = query_config(services);
    EXPECT_EQ(outcome(read), c.expected) << c.name;
    if (read.ok() && read->has_value()) {
      EXPECT_FALSE((*read)->config.description.has_value()) << c.name;
    }
  }

  // With no service installed the query succeeds with an empty optional rather than an error.
  FakeServiceControl none;
  auto missing = query_config(none);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());

  FakeServiceControl odd;
  // `install` returns the stored FakeService, so its run state can be set after installation.
  odd.install(kName, FakeServiceControl::record(kBinary)).state = 8;
  EXPECT_EQ(outcome(query_config(odd)), "service status out of range/other");
  FakeServiceControl paused;
  // A paused service is readable; its state maps to `ServiceRunState::other`, not to an error.
  paused.install(kName, FakeServiceControl::record(kBinary)).state = sys::kServicePaused;
  auto other = query_config(paused);
  ASSERT_TRUE(other.ok() && other->has_value()) << outcome(other);
  EXPECT_EQ((*other)->state, ServiceRunState::other);

  FakeServiceControl unreachable;
  unreachable.fail(Call::open_manager, sys::kErrorAccessDenied);
  EXPECT_EQ(outcome(query_config(unreachable)), "os:5");
}

TEST_F(Scm, StartingAndWaiting) {
  // Starting with no service installed returns the OS error of the failed call.
  EXPECT_EQ(outcome(start_service(services_)), "os:1060");
  FakeService& service = services_.install(kName, FakeServiceControl::record(kBinary));
  // Four status reads still report start pending. With the 100 ms poll the next test shows, the
  // wait pauses four times: 4 × 100 ms = 400 ms on the fake clock.
  service.start_pending_polls = 4;
  ASSERT_EQ(outcome(start_service(services_)), "ok");
  const auto begin = clock_.now();
  EXPECT_EQ(outcome(wait_running(services_, clock_, 30s)), "ok");
  EXPECT_EQ(clock_.now() - begin, 400ms);

  // Already running: success, nothing changes.
  const std::uint32_t pid = service.process_id;
  EXPECT_EQ(outcome(start_service(services_)), "ok");
  EXPECT_EQ(service.process_id, pid);
  EXPECT_EQ(service.state, sys::kServiceRunning);
  EXPECT_EQ(services_.open_handles(), 0u);
}

TEST_F(Scm, AServiceThatStaysStoppedTimesOutAfterTheWholeWait) {
  struct Case {
    const char* name;
    sys::Clock::Duration timeout;
    std::size_t queries;
    sys::Clock::Duration last_sleep;
  };
  // A time-out that is not a whole number of polls ends on time: the last pause is cut short.
  const Case cases[] = {
      {"30 s: polls every 100 ms", 30s, 301, 100ms},
      {"250 ms: the last pause is 50 ms", 250ms, 4, 50ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServiceControl services;
    fake::FakeClock clock;
    services.install(kName, FakeServiceControl::record(kBinary));
    const auto begin = clock.now();
    EXPECT_EQ(outcome(wait_running(services, clock, c.timeout)), "service start timeout/timed_out");
    // The wait ends exactly at the time-out and never overruns it.
    EXPECT_EQ(clock.now() - begin, c.timeout);
    for (const auto sleep : clock.sleeps()) EXPECT_LE(sleep, 100ms);
    ASSERT_FALSE(clock.sleeps().empty());
    EXPECT_EQ(clock.sleeps().back(), c.last_sleep);
    EXPECT_EQ(services.count(Call::query_status), c.queries);
  }
}

TEST_F(Scm, StopAndWaitProvesSendsStopAndWaitsForTheProcessToGo) {
  FakeService& service = services_.install_running(kName, FakeServiceControl::record(kBinary));
  service.stop_pending_polls = 3;
  ASSERT_EQ(outcome(stop_and_wait(services_, clock_, 30s)), "ok");
  // The proof receives the binary path with its quotes removed from the stored command.
  EXPECT_EQ(services_.proved_paths,
            std::vector<sys::Path>{u"C:\\Zelvor\\resources\\zelvor-service.exe"});
  EXPECT_EQ(service.state, sys::kServiceStopped);
  // Each of the three steps happens once: the process is proven unchanged before the stop control,
  // and its end is proven after the stop.
  EXPECT_EQ(services_.count(Call::proof_unchanged), 1u);
  EXPECT_EQ(services_.count(Call::control_stop), 1u);
  EXPECT_EQ(services_.count(Call::proof_gone), 1u);
  EXPECT_EQ(services_.open_handles(), 0u);
}

TEST_F(Scm, StopAndWaitSendsNoControlToAServiceThatIsStoppingOrStopped) {
  for (const std::uint32_t state : {sys::kServiceStopPending, sys::kServiceStopped}) {
    FakeServiceControl services;
    FakeService& service = services.install_running(kName, FakeServiceControl::record(kBinary));
    service.state = state;
    // A stopped service reports no process, so process id 0 goes with that state.
    if (state == sys::kServiceStopped) service.process_id = 0;
    // Still stopping at both reads before a stop would be sent (the configuration's and the
    // stop's own).
    service.pending_left = 2;
    ASSERT_EQ(outcome(stop_and_wait(services, clock_, 30s)), "ok");
    EXPECT_EQ(services.count(Call::control_stop), 0u);
    // With no stop sent, the check before stopping is skipped, but the process's end is still
    // proven once.
    EXPECT_EQ(services.count(Call::proof_unchanged), 0u);
    EXPECT_EQ(services.count(Call::proof_gone), 1u);
  }
}

TEST_F(Scm, StopAndWaitStopsNothingWithoutTheProof) {
  EXPECT_EQ(outcome(stop_and_wait(services_, clock_, 30s)), "os:1060");
  services_.install_running(kName, FakeServiceControl::record(u"C:\\Zelvor\\resources\\other.exe"));
  // `refuse` fails the whole proof; its text and kind reach the caller unchanged, and nothing is
  // stopped.
  services_.proof.refuse = common::io_error(common::IoErrorKind::other, "unsafe_installation");
  EXPECT_EQ(outcome(stop_and_wait(services_, clock_, 30s)), "unsafe_installation/other");
  services_.proof.refuse.reset();
  // Only the re-check before the stop control fails here, and that alone is enough to send no
  // stop.
  services_.proof.refuse_unchanged =
      common::io_error(common::IoErrorKind::permission_denied, "service_identity_rejected");
  EXPECT_EQ(outcome(stop_and_wait(services_, clock_, 30s)),
            "service_identity_rejected/permission_denied");
  EXPECT_EQ(services_.count(Call::control_stop), 0u);
  EXPECT_EQ(services_.find(kName)->state, sys::kServiceRunning);
}

// As on Windows: a changed account shows in the configuration at once and in the process only
// from its next start, under which the service refuses to run; the proof refuses the account as
// configured, in any letter case but LocalSystem's.
TEST_F(Scm, AChangedAccountIsRefusedByTheProofAndTakesEffectAtTheNextStart) {
  FakeService& service = services_.install_running(kName, FakeServiceControl::record(kBinary));
  model::ScmConfig changed = desired();
  changed.account = "NT AUTHORITY\\LocalService";
  ASSERT_EQ(outcome(apply_config(services_, changed)), "ok");
  EXPECT_EQ(service.state, sys::kServiceRunning);
  // The configuration already names the new account, but the running process keeps the account it
  // started under.
  EXPECT_EQ(service.running_account, std::u16string(u"LocalSystem"));
  EXPECT_EQ(outcome(prove_installed_service(services_)),
            "service_identity_rejected/permission_denied");
  EXPECT_EQ(outcome(stop_and_wait(services_, clock_, 30s)),
            "service_identity_rejected/permission_denied");
  EXPECT_EQ(services_.count(Call::control_stop), 0u);

  // An upper-case "LOCALSYSTEM" is accepted by the proof, so the stop goes ahead.
  changed.account = "LOCALSYSTEM";
  ASSERT_EQ(outcome(apply_config(services_, changed)), "ok");
  ASSERT_EQ(outcome(stop_and_wait(services_, clock_, 30s)), "ok");

  changed.account = "NT AUTHORITY\\LocalService";
  ASSERT_EQ(outcome(apply_config(services_, changed)), "ok");
  ASSERT_EQ(outcome(start_service(services_)), "ok");
  // Under the changed account the service stops instead of running, so waiting for it ends in a
  // time-out.
  EXPECT_EQ(outcome(wait_running(services_, clock_, 30s)), "service start timeout/timed_out");
  EXPECT_EQ(service.state, sys::kServiceStopped);
  EXPECT_EQ(service.win32_exit_code, sys::kErrorServiceSpecificError);
  EXPECT_EQ(service.specific_exit_code, 1201u);
  EXPECT_EQ(services_.open_handles(), 0u);
}

TEST_F(Scm, StopAndWaitTimesOutOnAServiceThatNeverStops) {
  services_.install_running(kName, FakeServiceControl::record(kBinary)).stop_pending_polls =
      1000000;
  const auto begin = clock_.now();
  EXPECT_EQ(outcome(stop_and_wait(services_, clock_, 30s)), "service stop timeout/timed_out");
  EXPECT_EQ(clock_.now() - begin, 30s);
  // After a time-out the end of the process is never checked.
  EXPECT_EQ(services_.count(Call::proof_gone), 0u);
}

TEST_F(Scm, DeletionIsPendingWhileAnotherProgramHoldsTheService) {
  // Deleting a service that does not exist reports it gone.
  EXPECT_EQ(value_of(delete_service(services_)), Deletion::gone);
  services_.install(kName, FakeServiceControl::record(kBinary));
  // While another handle is open, deletion only marks the service, and each repeated delete
  // reports pending.
  services_.hold_open(kName);
  EXPECT_EQ(value_of(delete_service(services_)), Deletion::pending);
  EXPECT_EQ(value_of(delete_service(services_)), Deletion::pending);
  // Releasing the last handle removes the marked service.
  services_.release(kName);
  EXPECT_EQ(services_.find(kName), nullptr);
  EXPECT_EQ(value_of(delete_service(services_)), Deletion::gone);

  services_.install(kName, FakeServiceControl::record(kBinary));
  EXPECT_EQ(value_of(delete_service(services_)), Deletion::gone);
  services_.install(kName, FakeServiceControl::record(kBinary));
  services_.fail(Call::delete_service, sys::kErrorAccessDenied);
  EXPECT_EQ(outcome(delete_service(services_)), "os:5");
  // An open refused because the service is already marked for deletion counts as pending, not as a
  // failure.
  services_.fail(Call::open_service, sys::kErrorServiceMarkedForDelete);
  EXPECT_EQ(value_of(delete_service(services_)), Deletion::pending);
  EXPECT_EQ(services_.open_handles(), 0u);
}

TEST_F(Scm, DisableChangesOnlyTheStartType) {
  EXPECT_EQ(outcome(disable_service(services_)), "os:1060");
  auto record = FakeServiceControl::record(kBinary);
  record.start_type = 2;
  record.dependencies = {u"+Group"};
  services_.install(kName, record, u"text");
  ASSERT_EQ(outcome(disable_service(services_)), "ok");
  // Disabling writes start type 4 and keeps every other field, dependencies included, as well as
  // the description.
  record.start_type = 4;
  EXPECT_EQ(services_.find(kName)->config, record);
  EXPECT_EQ(services_.find(kName)->description, u"text");
}

TEST(ScmMapping, QuotesAreStrippedFromBothEnds) {
  EXPECT_EQ(unquoted("\"C:\\a b\\zelvor-service.exe\""), "C:\\a b\\zelvor-service.exe");
  // Every quote at either end is removed, two at the front and three at the back here, so a string
  // made only of quotes becomes empty.
  EXPECT_EQ(unquoted("\"\"C:\\x.exe\"\"\""), "C:\\x.exe");
  EXPECT_EQ(unquoted("C:\\x.exe"), "C:\\x.exe");
  EXPECT_EQ(unquoted("\"\""), "");
}

}  // namespace
}  // namespace txn::scm
