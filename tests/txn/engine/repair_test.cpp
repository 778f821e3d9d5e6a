// The repair over the fakes: the service put back into its desired configuration and verified,
// the guard against unfinished transactions beside the root (stage names in any letter case), and
// the refusals before the service is touched.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/common/checked.h"
#include "tests/txn/fake/fake_system.h"
#include "txn/engine/repair_command.h"
#include "txn/model/journal.h"
#include "txn/model/journal_json.h"
#include "txn/model/scm_config.h"
#include "txn/scm/config_mapping.h"
#include "txn/scm/service_config.h"
#include "txn/scm/service_delete.h"
#include "txn/scm/service_query.h"
#include "txn/sys/win32_error.h"

namespace txn::engine {
namespace {

using fake::FakeServiceControl;
using fake::FakeSystem;
using fake::FsOp;
using model::FailureReason;
using model::InstallOutcome;
using model::InstallStage;
using ServiceCall = FakeServiceControl::Call;

// Stages, stray entries and the diagnostics folder are all created directly in kApps, the parent
// of kRoot, so the guard and repair see them as siblings of the root.
const sys::Path kApps = u"C:\\Apps";
const sys::Path kRoot = u"C:\\Apps\\Zelvor";
const sys::Path kDiag = u"C:\\Apps\\Zelvor-Install-Diagnostics";
const sys::Path kServiceExe = u"C:\\Apps\\Zelvor\\resources\\zelvor-service.exe";
const std::u16string kService = u"zelvor_service";

// Builds a serialised journal with a fixed txid, root and stage whose marks are planned followed
// by `last`; the stage scan reads this as the transaction's progress, and value_of unwraps the
// write result so the test stops on a serialisation error.
std::string journal_text(model::MarkKind last) {
  model::Journal journal;
  journal.txid = "0123456789abcdef0123456789abcdef";
  journal.root = {"C:\\Apps\\Zelvor", 1, fs::FileId{0, 1}};
  journal.stage = {"C:\\Apps\\.Zelvor-upgrade-0123456789abcdef0123456789abcdef", 1,
                   fs::FileId{0, 2}};
  journal.marks = {model::MarkKind::planned, last};
  return ::test_support::value_of(model::write_journal(journal));
}

// An installed root whose service was changed by hand: demand start and another display name.
struct Installed {
  // Lays out the root with the service image and the diagnostics folder, then registers the
  // service in a changed configuration so that repair has real differences to put back.
  Installed() {
    fake.files.add_directories(kRoot + u"\\resources");
    fake.files.add_file(kServiceExe, "service");
    fake.files.add_directories(kDiag);
    model::ScmConfig changed = model::desired_scm_config("C:\\Apps\\Zelvor");
    // With the start type set to disabled, the final comparison with desired_scm_config can
    // succeed only if repair rewrote the configuration.
    changed.start_type = "disabled";
    changed.display_name = "Changed";
    EXPECT_TRUE(scm::apply_config(fake.services, changed));
    // Clearing the recorded calls here means any call seen later was made by repair, which the
    // blocking cases rely on when they expect the call list to be empty.
    fake.services.calls.clear();
  }

  // A folder or file beside the root, with a journal whose last mark is given.
  void stage(const sys::Path& name, std::optional<model::MarkKind> last) {
    // When `last` is nullopt only the empty journal folder exists, so the stage has no txn.json at
    // all.
    const sys::Path folder = kApps + u"\\" + name;
    fake.files.add_directories(folder + u"\\journal");
    if (last) fake.files.add_file(folder + u"\\journal\\txn.json", journal_text(*last));
  }

  // Yields nullopt both when the query fails and when it finds no service, so a comparison with
  // the desired configuration is false in either case.
  std::optional<model::ScmConfig> service_config() {
    auto installed = scm::query_config(fake.services);
    if (!installed || !*installed) return std::nullopt;
    return (*installed)->config;
  }

  model::DiagnosticsRecord repair() { return run_repair(system, kRoot); }

  FakeSystem fake;
  // Declared after `fake` because members initialise in declaration order, and fake.system() needs
  // the fake already built.
  sys::System system = fake.system();
};

TEST(Repair, PutsTheServiceBackAsDesiredAndVerifiesIt) {
  Installed install;
  // A finalized transaction and a stage with no journal file are both left beside the root here,
  // and neither one may block the repair.
  install.stage(u".Zelvor-upgrade-00000000000000000000000000000001", model::MarkKind::finalized);
  install.stage(u".Zelvor-upgrade-00000000000000000000000000000002", std::nullopt);
  const auto record = install.repair();
  EXPECT_EQ(record.outcome, InstallOutcome::repaired);
  EXPECT_EQ(record.exit_code(), 0);
  EXPECT_EQ(record.primary, std::nullopt);
  // Repair runs outside any transaction, so the record carries the literal txid "none" and is
  // stored under engine-none-repair.json.
  EXPECT_EQ(record.txid, "none");
  EXPECT_EQ(install.service_config(), model::desired_scm_config("C:\\Apps\\Zelvor"));
  EXPECT_EQ(install.fake.services.find(kService)->state, sys::kServiceRunning);
  // Exactly one verification, aimed at the image under the root's resources folder, shows the
  // check followed the reconfiguration and was not repeated.
  ASSERT_EQ(install.fake.service_verifier.calls.size(), 1u);
  EXPECT_EQ(install.fake.service_verifier.calls[0].expected_binary, kServiceExe);

  const auto text = install.fake.files.contents(kDiag + u"\\engine-none-repair.json");
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"command\":\"repair\",\"txid\":\"none\",\"outcome\":\"repaired\","
                       "\"exit_code\":0,\"primary\":null,\"recovery_error\":null"),
            std::string::npos);
  // After the run, neither the fake file system nor the fake service manager may have handles left
  // open.
  EXPECT_EQ(install.fake.files.open_handles(), 0u);
  EXPECT_EQ(install.fake.services.open_handles(), 0u);

  // A missing service is created; a second repair replaces the record.
  Installed missing;
  // Deleting the service first forces repair down the path that creates it rather than
  // reconfiguring it.
  ASSERT_TRUE(scm::delete_service(missing.fake.services));
  ASSERT_EQ(missing.fake.services.find(kService), nullptr);
  EXPECT_EQ(missing.repair().outcome, InstallOutcome::repaired);
  EXPECT_EQ(missing.service_config(), model::desired_scm_config("C:\\Apps\\Zelvor"));

  // The root typed with trailing separators or in the verbatim form is the same root: the image
  // path names it without them.
  for (const sys::Path& root : {kRoot + u"\\\\", u"\\\\?\\" + kRoot + u"\\"}) {
    Installed typed;
    EXPECT_EQ(run_repair(typed.system, root).outcome, InstallOutcome::repaired);
    EXPECT_EQ(typed.service_config(), model::desired_scm_config("C:\\Apps\\Zelvor"));
    ASSERT_EQ(typed.fake.service_verifier.calls.size(), 1u);
    EXPECT_EQ(typed.fake.service_verifier.calls[0].expected_binary, kServiceExe);
  }
}

// Each case leaves one entry beside the root that cannot be shown finished; repair must then
// report recovery_required with exit code 14 and no primary fault, touch no service, and still
// write its record.
TEST(Repair, AnUnfinishedTransactionBesideTheRootBlocksIt) {
  struct Case {
    const char* name;
    std::function<void(Installed&)> arrange;
  };
  const Case cases[] = {
      {"a stage ending in placing",
       [](Installed& i) {
         // A journal whose last mark is placing stopped partway, so its transaction is unfinished.
         i.stage(u".Zelvor-upgrade-00000000000000000000000000000001", model::MarkKind::placing);
       }},
      // The prefix compares with ASCII letters folded on both sides.
      {"a stage named in small letters",
       [](Installed& i) {
         i.stage(u".zelvor-upgrade-00000000000000000000000000000001", model::MarkKind::placing);
       }},
      {"a stage named in capitals",
       [](Installed& i) {
         i.stage(u".ZELVOR-UPGRADE-00000000000000000000000000000001",
                 model::MarkKind::service_deleted);
       }},
      {"a corrupt journal",
       [](Installed& i) {
         // The journal text "{" cannot be parsed, so the stage's progress is unknown and the
         // repair is blocked.
         i.fake.files.add_directories(kApps + u"\\.Zelvor-upgrade-x\\journal");
         i.fake.files.add_file(kApps + u"\\.Zelvor-upgrade-x\\journal\\txn.json", "{");
       }},
      // Not a trusted folder, whatever follows the prefix.
      {"a stray file with the prefix",
       [](Installed& i) { i.fake.files.add_file(kApps + u"\\.zelvor-UPGRADE-stray", "x"); }},
      {"a stray file named the prefix alone",
       [](Installed& i) { i.fake.files.add_file(kApps + u"\\.Zelvor-upgrade-", "x"); }},
      {"a stage owned by a user",
       [](Installed& i) {
         // The name is not a valid transaction name, yet it matches the prefix; what blocks the
         // repair is the owner being another user.
         i.stage(u".Zelvor-upgrade-1", std::nullopt);
         i.fake.files.set_owner(kApps + u"\\.Zelvor-upgrade-1", sys::Owner::other);
       }},
      {"a parent that cannot be listed",
       [](Installed& i) {
         // If the parent cannot be listed, there is no proof that no stage exists, so the guard
         // blocks instead of assuming an empty folder.
         i.fake.files.fail(FsOp::list_directory, kApps, sys::kErrorAccessDenied);
       }},
      {"an entry that cannot be read",
       [](Installed& i) { i.fake.files.fail(FsOp::list_item, kApps, sys::kErrorAccessDenied); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture for each case keeps entries and injected failures from one case out of the
    // next.
    Installed install;
    c.arrange(install);
    const auto record = install.repair();
    EXPECT_EQ(record.outcome, InstallOutcome::recovery_required);
    EXPECT_EQ(record.exit_code(), 14);
    EXPECT_EQ(record.primary, std::nullopt);
    EXPECT_TRUE(install.fake.services.calls.empty());
    EXPECT_TRUE(install.fake.files.contents(kDiag + u"\\engine-none-repair.json"));
  }
}

// Each refusal must give outcome refused with exit code 11 and the exact fault; `configured` says
// whether the desired configuration was already written before the failing step.
TEST(Repair, RefusalsNameTheStepThatFailed) {
  struct Case {
    const char* name;
    std::function<void(Installed&)> arrange;
    model::EngineFault fault;
    bool configured;
  };
  // Every fault is attributed to the repair stage; the Win32 code is present only when the failing
  // call returned one, and the last field is always empty.
  const auto fault = [](FailureReason reason, std::optional<std::uint32_t> win32 = std::nullopt) {
    return model::EngineFault{InstallStage::repair, reason, win32, std::nullopt};
  };
  const Case cases[] = {
      {"root owned by a user",
       [](Installed& i) { i.fake.files.set_owner(kRoot, sys::Owner::other); },
       fault(FailureReason::unsafe_object), false},
      {"root missing",
       [](Installed& i) { i.fake.files.fail(FsOp::create_file, kRoot, sys::kErrorFileNotFound); },
       fault(FailureReason::unsafe_object, sys::kErrorFileNotFound), false},
      {"configuration refused",
       [](Installed& i) {
         i.fake.services.fail(ServiceCall::change_config, sys::kErrorAccessDenied);
       },
       fault(FailureReason::scm_error, sys::kErrorAccessDenied), false},
      // "sc.exe delete" while the Services console holds it: Windows refuses every change.
      {"service marked for deletion",
       [](Installed& i) {
         i.fake.services.find(u"zelvor_service")->marked_for_delete = true;
         // Holding a handle open keeps a service marked for deletion alive, so every change to it
         // is refused.
         i.fake.services.hold_open(u"zelvor_service");
       },
       fault(FailureReason::scm_error, sys::kErrorServiceMarkedForDelete), false},
      // The corrected configuration stays when the service does not answer.
      {"verification fails",
       [](Installed& i) {
         i.fake.service_verifier.result =
             common::fail(common::io_error(common::IoErrorKind::timed_out, "verify deadline"));
       },
       fault(FailureReason::verify_failed), true},
      {"start refused",
       [](Installed& i) { i.fake.services.fail(ServiceCall::start, sys::kErrorAccessDenied); },
       fault(FailureReason::verify_failed, sys::kErrorAccessDenied), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installed install;
    c.arrange(install);
    const auto record = install.repair();
    EXPECT_EQ(record.outcome, InstallOutcome::refused);
    EXPECT_EQ(record.exit_code(), 11);
    EXPECT_EQ(record.primary, c.fault);
    // Comparing against the flag checks both directions: the configuration must be desired exactly
    // in the cases where it was written.
    EXPECT_EQ(install.service_config() == model::desired_scm_config("C:\\Apps\\Zelvor"),
              c.configured);
  }
}

}  // namespace
}  // namespace txn::engine
