// The command "--recover" over the fakes, beyond the crash matrix (which cuts every point of an
// apply and a removal and recovers each): the journals it will not act on (none, corrupt, of
// another format, of another stage), the refusals before it reads one, and the turns a recovery
// takes when the machine changed after the cut: a committed install whose service no longer
// starts or whose file was replaced, a service stopped while finalizing, a root replaced by
// another folder, a service deletion still pending.

#include "txn/engine/recover_command.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/common/checked.h"
#include "tests/txn/engine/apply_test_support.h"
#include "tests/txn/fake/crash_points.h"
#include "txn/engine/apply.h"
#include "txn/engine/journal_file.h"
#include "txn/engine/remove_command.h"
#include "txn/fs/durable_write.h"
#include "txn/model/journal_json.h"
#include "txn/scm/service_query.h"
#include "txn/sys/win32_error.h"

namespace txn::engine {
namespace {

using model::DiagnosticsRecord;
using model::EngineFault;
using model::FailureReason;
using model::InstallOutcome;
using model::InstallStage;
using model::MarkKind;
using test_support::kDiagnostics;
using test_support::kPayload;
using test_support::kRoot;
using test_support::kStage;
using Call = fake::FakeServiceControl::Call;

const sys::Path kRecord = kDiagnostics + u"\\engine-0123456789abcdef0123456789abcdef-recover.json";

// An old install (unless there is none) and the stage of its update.
struct Machine {
  explicit Machine(bool old_install = true) {
    test_support::make_stage(fake);
    if (old_install) test_support::install_old(fake);
  }

  DiagnosticsRecord recover() { return run_recover(system, kRoot, kStage); }

  std::optional<model::Journal> journal() {
    auto text = fake.files.contents(journal_file_path(kStage));
    if (!text) return std::nullopt;
    auto journal = model::read_journal(*text);
    if (!journal) return std::nullopt;
    return *journal;
  }

  // The update planned, its journal (with the mark planned) on disk.
  void plan_update() {
    RunContext context = test_support::apply_context();
    ASSERT_TRUE(scan_and_plan(system, context, std::nullopt));
  }

#if defined(ZELVOR_CRASH_POINTS)
  // An update cut right after the point, its journal left on disk.
  void cut_update_at(const char* point) {
    fake::ArmedCrashPoint armed(point);
    EXPECT_THROW(run_apply(system, kRoot, kStage), fake::CrashedAt);
  }
#endif

  void write_journal_text(const std::string& text) {
    fake.files.add_directories(kStage + u"\\journal");
    ASSERT_TRUE(fs::write_file_durably(fake.files, journal_file_path(kStage), fs::as_bytes(text)));
  }

  scm::InstalledService service() {
    auto installed = scm::query_config(fake.services);
    EXPECT_TRUE(installed && *installed);
    return installed && *installed ? **installed : scm::InstalledService{};
  }

  fake::FakeSystem fake;
  sys::System system = fake.system();
};

class RecoverTest : public testing::Test, protected Machine {};

TEST_F(RecoverTest, JournalsItWillNotActOnChangeNothing) {
  struct Case {
    const char* name;
    std::function<void(Machine&)> arrange;
    InstallOutcome outcome;
    std::optional<EngineFault> primary;
    bool cleaned;
  };
  const auto scan = [](FailureReason reason) {
    return std::optional<EngineFault>(EngineFault{InstallStage::scan, reason, {}, {}});
  };
  // A real journal of this stage with one field changed.
  const auto altered = [](std::function<void(model::Journal&)> change) {
    return [change](Machine& t) {
      t.plan_update();
      auto journal = t.journal();
      ASSERT_TRUE(journal);
      change(*journal);
      t.write_journal_text(::test_support::value_of(model::write_journal(*journal)));
    };
  };
  const Case cases[] = {
      {"no journal", [](Machine&) {}, InstallOutcome::nothing_to_recover, std::nullopt, true},
      {"corrupt", [](Machine& t) { t.write_journal_text("{\"format\":1,"); },
       InstallOutcome::recovery_pending, scan(FailureReason::journal_corrupt), false},
      {"not UTF-8", [](Machine& t) { t.write_journal_text("{\"format\":1,\"\xff\":1}"); },
       InstallOutcome::recovery_pending, scan(FailureReason::journal_corrupt), false},
      {"another format", [](Machine& t) { t.write_journal_text("{\"format\":2}"); },
       InstallOutcome::recovery_unsupported, scan(FailureReason::journal_unsupported), false},
      {"another transaction",
       altered([](model::Journal& j) { j.txid = "00000000000000000000000000000001"; }),
       InstallOutcome::recovery_pending, scan(FailureReason::journal_corrupt), false},
      {"another stage folder", altered([](model::Journal& j) {
         j.stage.path = "C:\\Apps\\.Zelvor-upgrade-00000000000000000000000000000001";
       }),
       InstallOutcome::recovery_pending, scan(FailureReason::journal_corrupt), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine t;
    c.arrange(t);
    const auto journal_text = t.fake.files.contents(journal_file_path(kStage));
    const auto root = test_support::tree_of(t.fake.files, kRoot);
    const scm::InstalledService service = t.service();
    t.fake.services.calls.clear();

    const DiagnosticsRecord record = t.recover();
    EXPECT_EQ(record.outcome, c.outcome);
    EXPECT_EQ(record.primary, c.primary);
    EXPECT_EQ(record.txid, test_support::kTxid);
    EXPECT_EQ(t.fake.files.contents(kRecord), model::write_record(record));
    // Nothing in the root, the journal or the service changed; only a stage without a journal is
    // cleaned up.
    EXPECT_EQ(test_support::tree_of(t.fake.files, kRoot), root);
    EXPECT_EQ(t.fake.files.contents(journal_file_path(kStage)), journal_text);
    EXPECT_EQ(t.service().config, service.config);
    EXPECT_EQ(t.fake.services.count(Call::change_config), 0u);
    EXPECT_EQ(t.fake.services.count(Call::control_stop), 0u);
    EXPECT_EQ(t.fake.files.exists(kPayload), !c.cleaned);
    EXPECT_EQ(t.fake.files.open_handles(), 0u);
  }
}

// The decision, rule by rule and in its order: a finished journal first; a removal by the service
// and its deletion marks (never by the root); an apply by its root before its marks, "finalizing"
// before "committed".
TEST(RecoverAction, TheFirstRuleThatAppliesDecides) {
  using model::JournalKind;
  using P = ServicePresence;
  using R = RootCheck;
  using A = RecoverAction;
  struct Case {
    const char* name;
    JournalKind kind;
    std::vector<MarkKind> marks;
    ServicePresence presence;
    RootCheck root;
    RecoverAction action;
  };
  const Case cases[] = {
      {"finished apply, root gone",
       JournalKind::apply,
       {MarkKind::planned, MarkKind::committed, MarkKind::finalizing, MarkKind::finalized},
       P::installed,
       R::missing,
       A::already_finished},
      {"rolled back apply",
       JournalKind::apply,
       {MarkKind::planned, MarkKind::rolled_back},
       P::installed,
       R::matches,
       A::already_finished},
      {"aborted removal, service back",
       JournalKind::remove,
       {MarkKind::planned, MarkKind::aborted},
       P::installed,
       R::matches,
       A::already_finished},
      {"finalized removal",
       JournalKind::remove,
       {MarkKind::planned, MarkKind::finalized},
       P::not_installed,
       R::missing,
       A::already_finished},
      {"removal, service gone without its mark",
       JournalKind::remove,
       {MarkKind::planned},
       P::not_installed,
       R::matches,
       A::continue_removal},
      {"removal, deletion pending without its mark",
       JournalKind::remove,
       {MarkKind::planned},
       P::deletion_pending,
       R::matches,
       A::continue_removal},
      {"removal past its deletion mark, a service of that name back",
       JournalKind::remove,
       {MarkKind::planned, MarkKind::service_deleted, MarkKind::runtime_retired,
        MarkKind::maintenance_done, MarkKind::tree_done},
       P::installed,
       R::matches,
       A::continue_removal},
      {"removal marked pending, the service still shown",
       JournalKind::remove,
       {MarkKind::planned, MarkKind::service_delete_pending},
       P::installed,
       R::matches,
       A::continue_removal},
      {"removal before the deletion",
       JournalKind::remove,
       {MarkKind::planned},
       P::installed,
       R::matches,
       A::abort_removal},
      {"removal before the deletion, whatever the root",
       JournalKind::remove,
       {MarkKind::planned},
       P::installed,
       R::missing,
       A::abort_removal},
      {"finalizing apply, root gone",
       JournalKind::apply,
       {MarkKind::planned, MarkKind::committed, MarkKind::finalizing},
       P::installed,
       R::missing,
       A::root_mismatch},
      {"committed apply, root replaced",
       JournalKind::apply,
       {MarkKind::planned, MarkKind::committed},
       P::installed,
       R::foreign,
       A::root_mismatch},
      {"finalizing apply",
       JournalKind::apply,
       {MarkKind::planned, MarkKind::committed, MarkKind::finalizing},
       P::installed,
       R::matches,
       A::refinalize},
      {"committed apply",
       JournalKind::apply,
       {MarkKind::planned, MarkKind::committed},
       P::installed,
       R::matches,
       A::check_and_finalize},
      {"apply cut while placing, service gone",
       JournalKind::apply,
       {MarkKind::planned, MarkKind::placing},
       P::not_installed,
       R::matches,
       A::roll_back},
      {"apply cut while rolling back",
       JournalKind::apply,
       {MarkKind::planned, MarkKind::placing, MarkKind::rolling_back},
       P::installed,
       R::matches,
       A::roll_back},
      {"apply, root of unknown id holding entries",
       JournalKind::apply,
       {MarkKind::planned},
       P::not_installed,
       R::not_empty_unknown,
       A::root_mismatch},
      {"apply, empty root of unknown id",
       JournalKind::apply,
       {MarkKind::planned, MarkKind::root_created},
       P::not_installed,
       R::empty_unknown,
       A::remove_empty_root},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::Journal journal;
    journal.kind = c.kind;
    journal.marks.assign(c.marks.begin(), c.marks.end());
    EXPECT_EQ(recover_action(journal, c.presence, c.root), c.action);
  }
}

TEST_F(RecoverTest, ARunThatCannotPlaceItselfIsRefusedAndWritesNothing) {
  struct Case {
    const char* name;
    std::function<void(fake::FakeSystem&)> arrange;
    bool other_root = false;
  };
  const Case cases[] = {
      {"running from elsewhere",
       [](fake::FakeSystem& f) {
         f.program.set_module_file_name(u"C:\\Apps\\zelvor-service-install.exe");
       }},
      {"stage owned by a user",
       [](fake::FakeSystem& f) { f.files.set_owner(kStage, sys::Owner::other); }},
      {"root owned by a user",
       [](fake::FakeSystem& f) { f.files.set_owner(kRoot, sys::Owner::other); }},
      {"stage beside another folder than the root",
       [](fake::FakeSystem& f) { f.files.add_directories(u"C:\\Other\\Zelvor"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine t;
    t.write_journal_text("{\"format\":1,");
    c.arrange(t.fake);
    const DiagnosticsRecord record =
        c.other_root ? run_recover(t.system, u"C:\\Other\\Zelvor", kStage) : t.recover();
    EXPECT_EQ(record.outcome, InstallOutcome::refused);
    EXPECT_EQ(record.exit_code(), 11);
    EXPECT_EQ(record.txid, "none");
    EXPECT_EQ(record.primary->reason, FailureReason::stage_invalid);
    EXPECT_FALSE(t.fake.files.exists(kRecord));
    EXPECT_FALSE(t.fake.files.exists(kStage + u"\\diag.txt"));
    EXPECT_TRUE(t.fake.files.exists(kPayload));
  }
}

#if defined(ZELVOR_CRASH_POINTS)
TEST_F(RecoverTest, ACommittedInstallThatNoLongerChecksOutIsRolledBack) {
  struct Case {
    const char* name;
    std::function<void(Machine&)> after_cut;
    EngineFault primary;
  };
  const Case cases[] = {
      {"the service no longer answers",
       [](Machine& t) {
         t.fake.service_verifier.result =
             common::fail(common::io_error(common::IoErrorKind::other, "no answer"));
       },
       EngineFault{InstallStage::verify, FailureReason::verify_failed, {}, {}}},
      {"a placed file was deleted",
       [](Machine& t) {
         auto file = t.fake.files.create_file(kRoot + u"\\readme.txt", sys::kDelete, sys::kShareAll,
                                              sys::kOpenExisting, sys::kNoFollow);
         ASSERT_TRUE(file);
         ASSERT_TRUE(t.fake.files.set_disposition(*file, sys::kDispositionDelete));
       },
       EngineFault{InstallStage::verify, FailureReason::foreign_identity, {}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine t;
    t.cut_update_at("mark:committed");
    c.after_cut(t);
    const DiagnosticsRecord record = t.recover();
    EXPECT_EQ(record.outcome, InstallOutcome::rolled_back);
    EXPECT_EQ(record.primary, c.primary);
    EXPECT_EQ(record.recovery_error, std::nullopt);
    EXPECT_EQ(t.fake.files.contents(kRoot + u"\\zelvor-mihomo.exe"), "core v1");
    EXPECT_EQ(t.service().config, test_support::old_config());
    EXPECT_EQ(t.service().state, scm::ServiceRunState::running);
  }
}

// An administrator stopped the service before the run (leaving it set to start): undoing the run
// gives it back stopped, as the journal recorded it.
TEST(RecoverStoppedService, UndoingARunLeavesAServiceStoppedBeforeItStopped) {
  struct Case {
    const char* name;
    std::function<void(Machine&)> cut;
    InstallOutcome outcome;
    model::ScmConfig config;
  };
  const Case cases[] = {
      {"an update cut while placing", [](Machine& t) { t.cut_update_at("mark:placing"); },
       InstallOutcome::rolled_back, test_support::old_config()},
      {"a removal cut once the service was stopped",
       [](Machine& t) {
         fake::ArmedCrashPoint armed("remove:service_stopped");
         EXPECT_THROW(run_remove(t.system, kRoot, kStage, false), fake::CrashedAt);
       },
       InstallOutcome::refused, model::desired_scm_config("C:\\Apps\\Zelvor")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine t;
    if (c.outcome == InstallOutcome::refused) {
      ASSERT_EQ(run_apply(t.system, kRoot, kStage).outcome, InstallOutcome::committed);
    }
    fake::FakeService& service = *t.fake.services.find(u"zelvor_service");
    service.state = sys::kServiceStopped;
    service.process_id = 0;
    c.cut(t);
    const DiagnosticsRecord record = t.recover();
    EXPECT_EQ(record.outcome, c.outcome);
    EXPECT_EQ(record.primary, std::nullopt);
    EXPECT_EQ(t.service().config, c.config);
    EXPECT_EQ(t.service().state, scm::ServiceRunState::stopped);
  }
}

// The account changed by hand after the update proved the service and before its stop: the stop
// cannot prove it, nor can the rollback, so the transaction waits for the administrator. The
// recorded account is the proven one: once the account is set back, the recovery brings the
// service back under LocalSystem.
TEST_F(RecoverTest, AnAccountChangedWhileAnUpdateRunsIsRolledBackOnceItIsSetBack) {
  const test_support::World before = test_support::world_of(fake);
  int proofs = 0;
  fake.services.before_call = [&](Call call) {
    if (call == Call::prove && ++proofs == 2) {
      fake.services.find(u"zelvor_service")->config.account = u"NT AUTHORITY\\LocalService";
    }
  };
  const DiagnosticsRecord applied = run_apply(system, kRoot, kStage);
  fake.services.before_call = {};
  EXPECT_EQ(applied.outcome, InstallOutcome::recovery_pending);
  EXPECT_EQ(applied.primary,
            (EngineFault{InstallStage::quiesce, FailureReason::service_stop_timeout, {}, {}}));
  EXPECT_EQ(applied.recovery_error,
            (EngineFault{InstallStage::rollback, FailureReason::service_stop_timeout, {}, {}}));
  EXPECT_EQ(test_support::world_of(fake).root, before.root);
  const fake::FakeService& held = *fake.services.find(u"zelvor_service");
  EXPECT_EQ(held.state, sys::kServiceRunning);
  EXPECT_EQ(held.config.start_type, sys::kServiceDisabled);
  EXPECT_EQ(fake.services.count(Call::control_stop), 0u);

  fake.services.find(u"zelvor_service")->config.account = u"LocalSystem";
  const DiagnosticsRecord recovered = recover();
  EXPECT_EQ(recovered.outcome, InstallOutcome::rolled_back);
  EXPECT_EQ(recovered.primary, std::nullopt);
  EXPECT_TRUE(test_support::world_of(fake) == before);
  EXPECT_EQ(service().config, test_support::old_config());
  const fake::FakeService& back = *fake.services.find(u"zelvor_service");
  EXPECT_EQ(back.state, sys::kServiceRunning);
  EXPECT_EQ(back.running_account, std::u16string(u"LocalSystem"));
  EXPECT_EQ(fake.services.open_handles(), 0u);
}

// "sc.exe delete" while another program (the Services console) holds the service open: Windows
// only marks it for deletion and refuses every change of its configuration with 1072 until it is
// gone, which it is once it has stopped and that program lets go. An update can neither disable
// it nor roll back; once it is gone, the recovery creates it again as recorded and starts it.
TEST_F(RecoverTest, AServiceMarkedForDeletionIsPutBackOnceItIsGone) {
  const test_support::World before = test_support::world_of(fake);
  fake.services.find(u"zelvor_service")->marked_for_delete = true;
  fake.services.hold_open(u"zelvor_service");

  const EngineFault fenced{
      InstallStage::fence, FailureReason::scm_error, sys::kErrorServiceMarkedForDelete, {}};
  const EngineFault not_undone{
      InstallStage::rollback, FailureReason::scm_error, sys::kErrorServiceMarkedForDelete, {}};
  const DiagnosticsRecord applied = run_apply(system, kRoot, kStage);
  EXPECT_EQ(applied.outcome, InstallOutcome::recovery_pending);
  EXPECT_EQ(applied.primary, fenced);
  EXPECT_EQ(applied.recovery_error, not_undone);
  EXPECT_EQ(test_support::world_of(fake).root, before.root);
  const DiagnosticsRecord waiting = recover();
  EXPECT_EQ(waiting.outcome, InstallOutcome::recovery_pending);
  EXPECT_EQ(waiting.primary, not_undone);

  // "sc.exe stop zelvor_service", and the Services console closed.
  fake::FakeService& marked = *fake.services.find(u"zelvor_service");
  marked.state = sys::kServiceStopped;
  marked.process_id = 0;
  marked.running_account.reset();
  fake.services.release(u"zelvor_service");
  ASSERT_EQ(fake.services.find(u"zelvor_service"), nullptr);
  const DiagnosticsRecord recovered = recover();
  EXPECT_EQ(recovered.outcome, InstallOutcome::rolled_back);
  EXPECT_EQ(recovered.primary, std::nullopt);
  EXPECT_TRUE(test_support::world_of(fake) == before);
  EXPECT_EQ(fake.services.find(u"zelvor_service")->state, sys::kServiceRunning);
  EXPECT_EQ(fake.services.open_handles(), 0u);
}

TEST_F(RecoverTest, AServiceStoppedWhileFinalizingIsStartedWithoutAVerification) {
  cut_update_at("mark:finalizing");
  fake::FakeService& stopped = *fake.services.find(u"zelvor_service");
  stopped.state = sys::kServiceStopped;
  fake.service_verifier.calls.clear();

  const DiagnosticsRecord record = recover();
  EXPECT_EQ(record.outcome, InstallOutcome::committed);
  EXPECT_EQ(record.exit_code(), 0);
  EXPECT_EQ(record.primary, std::nullopt);
  EXPECT_EQ(service().state, scm::ServiceRunState::running);
  EXPECT_TRUE(fake.service_verifier.calls.empty());
  EXPECT_FALSE(fake.files.exists(kRoot + u"\\old"));
  auto location = registry::read_install_location(registry::machine_registry(fake.registry));
  ASSERT_TRUE(location && *location);
  EXPECT_EQ(**location, u"\"C:\\Apps\\Zelvor\"");
  // The size of the placed payload, read from the root (the old install told 4 KiB).
  EXPECT_EQ(test_support::estimated_size(fake), test_support::kibibytes(1));
}

// A finalize that fails again: its fault is the recovery's, and the journal stays for the next.
TEST_F(RecoverTest, AFinalizeThatFailsAgainIsRecordedAndLeftForTheNextRecovery) {
  cut_update_at("mark:finalizing");
  fake.registry.inject(fake::FakeRegistry::Call::set_value, std::u16string(registry::kCommandKey),
                       sys::kErrorAccessDenied);

  const DiagnosticsRecord record = recover();
  EXPECT_EQ(record.outcome, InstallOutcome::committed_finalize_pending);
  EXPECT_EQ(record.exit_code(), 5);
  EXPECT_EQ(
      record.primary,
      (EngineFault{
          InstallStage::finalize, FailureReason::registry_failed, sys::kErrorAccessDenied, {}}));
  EXPECT_TRUE(fake.files.exists(journal_file_path(kStage)));
  EXPECT_EQ(recover().outcome, InstallOutcome::committed);
}

TEST_F(RecoverTest, ARootReplacedByAnotherFolderIsNotTouched) {
  cut_update_at("mark:placing");
  // The root moved away and another folder of the same name put in its place.
  ASSERT_TRUE(fake.files.move_file(kRoot, u"C:\\Apps\\Zelvor-moved", 0));
  fake.files.add_directories(kRoot);
  fake.files.add_file(kRoot + u"\\mine.txt", "a user's");
  const scm::InstalledService cut_service = service();

  const DiagnosticsRecord record = recover();
  EXPECT_EQ(record.outcome, InstallOutcome::nothing_to_recover);
  EXPECT_EQ(record.exit_code(), 15);
  EXPECT_EQ(record.primary,
            (EngineFault{InstallStage::scan, FailureReason::root_mismatch, {}, {}}));
  EXPECT_EQ(test_support::tree_of(fake.files, kRoot).size(), 1u);
  EXPECT_EQ(service().config, cut_service.config);
  EXPECT_EQ(service().state, cut_service.state);
  // The journal was closed with rolled_back, so the stage is cleaned up.
  EXPECT_FALSE(fake.files.exists(journal_file_path(kStage)));
  EXPECT_EQ(recover().outcome, InstallOutcome::nothing_to_recover);
}

// A removal cut right after the deletion was asked for, before its mark, while another program
// holds the service open: whether the service control manager answers for the service with 1072
// or still shows it installed (then the restore of the abandonment is refused with 1072), the
// deletion went through, the mark is written once and the removal goes on.
TEST(RecoverRemoval, AServiceDeletionStillPendingIsMarkedOnceAndTheRemovalGoesOn) {
  for (const bool query_refused : {true, false}) {
    SCOPED_TRACE(query_refused ? "query refused" : "restore refused");
    Machine t;
    ASSERT_EQ(run_apply(t.system, kRoot, kStage).outcome, InstallOutcome::committed);
    t.fake.services.hold_open(u"zelvor_service");
    {
      fake::ArmedCrashPoint armed("remove:service_delete_requested");
      EXPECT_THROW(run_remove(t.system, kRoot, kStage, false), fake::CrashedAt);
    }
    if (query_refused) t.fake.services.fail(Call::query_config, sys::kErrorServiceMarkedForDelete);
    {
      fake::ArmedCrashPoint last("mark:finalized");
      EXPECT_THROW(t.recover(), fake::CrashedAt);
    }
    const auto written = t.journal();
    ASSERT_TRUE(written);
    std::vector<MarkKind> kinds;
    for (const auto& mark : written->marks) kinds.push_back(mark.kind);
    EXPECT_EQ(kinds,
              (std::vector<MarkKind>{
                  MarkKind::planned, MarkKind::service_delete_pending, MarkKind::runtime_retired,
                  MarkKind::maintenance_done, MarkKind::tree_done, MarkKind::registry_done,
                  MarkKind::uninstall_key_deleted, MarkKind::root_done, MarkKind::finalized}));
    EXPECT_FALSE(t.fake.files.exists(kRoot));
  }
}
#endif

#if defined(ZELVOR_CRASH_POINTS)
// The account changed by hand ("sc.exe config obj=") of a service that stands stopped after a
// cut: a stopped service shows itself the install's own by its configuration alone, and this one
// does not, so the recovery starts, stops, changes, deletes and undoes nothing and waits for the
// administrator. Once the account is set back, the recovery ends the run as it would have.
TEST(RecoverChangedService, AStoppedServiceChangedByHandIsLeftAsFoundUntilItIsSetBack) {
  struct Case {
    const char* name;
    bool old_install;
    std::function<void(Machine&)> cut;
    InstallOutcome outcome;
    EngineFault primary;
    std::optional<EngineFault> recovery_error;
    // How the recovery ends once the account is set back; none when there is nothing left.
    std::optional<InstallOutcome> then;
  };
  const auto cut_apply_at = [](const char* point) {
    return [point](Machine& t) {
      fake::ArmedCrashPoint armed(point);
      EXPECT_THROW(run_apply(t.system, kRoot, kStage), fake::CrashedAt);
    };
  };
  const EngineFault not_proven{InstallStage::rollback, FailureReason::service_stop_timeout,
                               std::nullopt, std::nullopt};
  const Case cases[] = {
      // The fence stopped the service; nothing was placed yet.
      {"an update cut while placing", true, cut_apply_at("mark:placing"),
       InstallOutcome::recovery_pending, not_proven, std::nullopt, InstallOutcome::rolled_back},
      {"a first install cut once its service was configured", false,
       cut_apply_at("configure:service_configured"), InstallOutcome::recovery_pending, not_proven,
       std::nullopt, InstallOutcome::rolled_back},
      // Not started for its check, and not rolled back either: the committed install waits.
      {"an update cut after its commit", true, cut_apply_at("mark:committed"),
       InstallOutcome::recovery_pending,
       EngineFault{InstallStage::verify, FailureReason::verify_failed, std::nullopt, std::nullopt},
       std::nullopt, InstallOutcome::committed},
      // Finalize does not need the service: it is left stopped, as after a start that failed.
      {"an update cut while finalizing", true, cut_apply_at("mark:finalizing"),
       InstallOutcome::committed,
       EngineFault{InstallStage::finalize, FailureReason::scm_error, std::nullopt, std::nullopt},
       std::nullopt, std::nullopt},
      {"a removal cut once it stopped the service", true,
       [](Machine& t) {
         ASSERT_EQ(run_apply(t.system, kRoot, kStage).outcome, InstallOutcome::committed);
         fake::ArmedCrashPoint armed("remove:service_stopped");
         EXPECT_THROW(run_remove(t.system, kRoot, kStage, false), fake::CrashedAt);
       },
       InstallOutcome::recovery_pending,
       EngineFault{InstallStage::remove_service, FailureReason::service_stop_timeout, std::nullopt,
                   std::nullopt},
       std::nullopt, InstallOutcome::refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine t(c.old_install);
    c.cut(t);
    fake::FakeService* changed = t.fake.services.find(u"zelvor_service");
    ASSERT_NE(changed, nullptr);
    changed->state = sys::kServiceStopped;
    changed->process_id = 0;
    changed->running_account.reset();
    changed->config.account = u"NT AUTHORITY\\LocalService";
    const sys::ServiceConfigRecord found = changed->config;
    const auto root = test_support::tree_of(t.fake.files, kRoot);
    t.fake.services.calls.clear();

    const DiagnosticsRecord record = t.recover();
    EXPECT_EQ(record.outcome, c.outcome);
    EXPECT_EQ(record.primary, c.primary);
    EXPECT_EQ(record.recovery_error, c.recovery_error);
    const fake::FakeService* left = t.fake.services.find(u"zelvor_service");
    ASSERT_NE(left, nullptr);
    EXPECT_EQ(left->state, sys::kServiceStopped);
    EXPECT_EQ(left->config.account, found.account);
    EXPECT_EQ(left->config.binary_path, found.binary_path);
    EXPECT_EQ(t.fake.services.count(Call::start), 0u);
    EXPECT_EQ(t.fake.services.count(Call::control_stop), 0u);
    EXPECT_EQ(t.fake.services.count(Call::delete_service), 0u);
    if (c.primary.phase != InstallStage::rollback) {
      EXPECT_EQ(t.fake.services.count(Call::change_config), 0u);
    }
    if (!c.then) continue;
    EXPECT_EQ(test_support::tree_of(t.fake.files, kRoot), root);

    changed = t.fake.services.find(u"zelvor_service");
    ASSERT_NE(changed, nullptr);
    changed->config.account = u"LocalSystem";
    const DiagnosticsRecord mended = t.recover();
    EXPECT_EQ(mended.outcome, *c.then);
    EXPECT_EQ(mended.primary, std::nullopt);
    const fake::FakeService* back = t.fake.services.find(u"zelvor_service");
    if (!c.old_install) {
      EXPECT_EQ(back, nullptr);
      EXPECT_FALSE(t.fake.files.exists(kRoot));
      continue;
    }
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(t.service().state, scm::ServiceRunState::running);
    EXPECT_EQ(back->running_account, std::u16string(u"LocalSystem"));
    EXPECT_EQ(t.fake.services.open_handles(), 0u);
  }
}
#endif

TEST(RecoverFirstInstall, ARootHoldingAnEntryTheRunDidNotMakeStaysUntilItIsMovedAway) {
  fake::FakeSystem fake;
  test_support::make_stage(fake);
  // Someone saves a file into the new root while the service is being verified, which fails.
  test_support::HookedVerifier verifier(fake.service_verifier, [&] {
    fake.files.add_file(kRoot + u"\\notes.txt", "mine");
    fake.service_verifier.result =
        common::fail(common::io_error(common::IoErrorKind::other, "no answer"));
  });
  sys::System hooked = test_support::hooked_system(fake, verifier);
  sys::System system = fake.system();
  const EngineFault kept{InstallStage::rollback, FailureReason::unsafe_object,
                         sys::kErrorDirNotEmpty, "notes.txt"};
  DiagnosticsRecord record = run_apply(hooked, kRoot, kStage);
  EXPECT_EQ(record.outcome, InstallOutcome::recovery_pending);
  EXPECT_EQ(record.recovery_error, kept);
  EXPECT_EQ(fake.files.contents(kRoot + u"\\notes.txt"), "mine");

  // Recovery keeps the root and says the same until the file is gone; then the root goes.
  record = run_recover(system, kRoot, kStage);
  EXPECT_EQ(record.outcome, InstallOutcome::recovery_pending);
  EXPECT_EQ(record.primary, kept);
  EXPECT_EQ(fake.files.contents(kRoot + u"\\notes.txt"), "mine");
  ASSERT_TRUE(
      fake.files.move_file(kRoot + u"\\notes.txt", test_support::kApps + u"\\notes.txt", 0));
  record = run_recover(system, kRoot, kStage);
  EXPECT_EQ(record.outcome, InstallOutcome::rolled_back);
  EXPECT_FALSE(record.primary);
  EXPECT_FALSE(fake.files.exists(kRoot));
  EXPECT_EQ(fake.files.contents(test_support::kApps + u"\\notes.txt"), "mine");
  auto service = scm::query_config(fake.services);
  ASSERT_TRUE(service);
  EXPECT_FALSE(*service);
  EXPECT_EQ(fake.files.open_handles(), 0u);
}

}  // namespace
}  // namespace txn::engine
