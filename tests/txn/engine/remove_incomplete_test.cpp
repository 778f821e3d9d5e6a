// A removal that ends incomplete (32) with no crash at all: a file that stays held and cannot be
// scheduled, a registry call that fails, an uninstaller or a root neither deleted nor scheduled,
// pending renames that cannot be read. Each leaves an unfinished journal with the marks it reached
// and the right fault; once the cause has gone, "--recover" carries the removal on to removed and
// leaves nothing behind, and a second "--recover" has nothing to do.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/txn/engine/apply_test_support.h"
#include "tests/txn/fake/fake_system.h"
#include "txn/engine/journal_file.h"
#include "txn/engine/recover_command.h"
#include "txn/engine/remove_command.h"
#include "txn/model/journal_json.h"
#include "txn/registry/entries.h"
#include "txn/registry/pending_renames.h"
#include "txn/sys/win32_error.h"

namespace txn::engine {
namespace {

using fake::FakeRegistry;
using fake::FsOp;
using model::DiagnosticsRecord;
using model::EngineFault;
using model::FailureReason;
using model::InstallOutcome;
using model::InstallStage;
using model::JournalMark;
using model::MarkKind;
using test_support::kRoot;
using test_support::kStage;

const std::u16string kService = u"zelvor_service";
const sys::Path kUninstaller = kRoot + u"\\uninstall.exe";
const sys::Path kHeld = kRoot + u"\\resources\\zelvor-service.exe";

// An install made by an earlier apply, its service running and a core running from the root, with
// the stage of its removal beside it.
struct Installed {
  Installed() {
    test_support::make_stage(fake);
    test_support::install_old(fake);
    fake.processes.add(4101, u"zelvor-mihomo.exe", kRoot + u"\\zelvor-mihomo.exe");
  }

  DiagnosticsRecord remove() { return run_remove(system, kRoot, kStage, false); }
  DiagnosticsRecord recover() { return run_recover(system, kRoot, kStage); }

  std::vector<JournalMark> marks_on_disk() const {
    auto text = fake.files.contents(journal_file_path(kStage));
    if (!text) return {};
    auto journal = model::read_journal(*text);
    return journal ? journal->marks : std::vector<JournalMark>{};
  }

  bool registry_entries_left() const {
    return fake.registry.has_key(std::u16string(registry::kUninstallKey)) ||
           fake.registry.has_key(std::u16string(registry::kProtocolKey)) ||
           fake.registry.value(std::u16string(registry::kClientKey), u"").has_value();
  }

  // Nothing of the install and nothing of the transaction's working folders, every handle closed.
  void expect_nothing_left() {
    EXPECT_FALSE(fake.files.exists(kRoot));
    EXPECT_EQ(fake.services.find(kService), nullptr);
    EXPECT_FALSE(registry_entries_left());
    for (const char16_t* folder : {u"\\journal", u"\\rollback", u"\\trash", u"\\payload"}) {
      EXPECT_FALSE(fake.files.exists(kStage + folder));
    }
    EXPECT_EQ(fake.files.open_handles(), 0u);
    EXPECT_EQ(fake.services.open_handles(), 0u);
    EXPECT_EQ(fake.registry.open_keys(), 0u);
    EXPECT_EQ(fake.processes.open_objects(), 0u);
  }

  fake::FakeSystem fake;
  sys::System system = fake.system();
  // A file kept open by another program for as long as a case needs.
  sys::FileHandle holder;
};

std::vector<JournalMark> marks_through(MarkKind last) {
  const MarkKind order[] = {MarkKind::planned,
                            MarkKind::service_deleted,
                            MarkKind::runtime_retired,
                            MarkKind::maintenance_done,
                            MarkKind::tree_done,
                            MarkKind::registry_done,
                            MarkKind::uninstall_key_deleted,
                            MarkKind::root_done};
  std::vector<JournalMark> marks;
  for (const MarkKind kind : order) {
    marks.emplace_back(kind);
    if (kind == last) break;
  }
  return marks;
}

TEST(RemoveIncomplete, WhatStoppedTheRemovalGoneRecoverFinishesIt) {
  struct Case {
    const char* name;
    // Makes the removal stop short; the second function takes the cause away again.
    std::function<void(Installed&)> arrange;
    std::function<void(Installed&)> cause_gone;
    EngineFault primary;
    MarkKind last_mark;  // the journal the removal leaves ends with this mark
    // What the removal left of the install.
    bool root_left;
    bool uninstaller_left;
    bool registry_left;
  };
  const auto nothing = [](Installed&) {};
  const auto files_free = [](Installed& i) { i.fake.files.clear_failures(); };
  const Case cases[] = {
      // A file another program holds, whose deletion at restart cannot be scheduled either.
      {"a held file left in place",
       [](Installed& i) {
         i.holder = i.fake.files.hold(kHeld);
         i.fake.files.fail(FsOp::move_file, kHeld, sys::kErrorAccessDenied);
       },
       [](Installed& i) {
         i.holder.reset();
         i.fake.files.clear_failures();
       },
       {InstallStage::remove_tree, FailureReason::schedule_failed, sys::kErrorAccessDenied, {}},
       MarkKind::maintenance_done,
       true,
       true,
       true},
      // The client keys cannot be removed: the uninstall entry and the uninstaller stay.
      {"the client keys cannot be removed",
       [](Installed& i) {
         i.fake.registry.inject(FakeRegistry::Call::delete_value,
                                std::u16string(registry::kClientKey), sys::kErrorAccessDenied);
       },
       nothing,
       {InstallStage::remove_registry, FailureReason::registry_failed, sys::kErrorAccessDenied, {}},
       MarkKind::tree_done,
       true,
       true,
       true},
      {"the uninstall entry cannot be deleted",
       [](Installed& i) {
         i.fake.registry.inject(FakeRegistry::Call::delete_tree,
                                std::u16string(registry::kUninstallKey), sys::kErrorAccessDenied);
       },
       nothing,
       {InstallStage::remove_registry, FailureReason::registry_failed, sys::kErrorAccessDenied, {}},
       MarkKind::registry_done,
       true,
       true,
       true},
      // A failure a restart cannot help with: nothing is scheduled.
      {"the uninstaller neither deleted nor scheduled",
       [](Installed& i) {
         i.fake.files.fail(FsOp::set_disposition, kUninstaller, sys::kErrorInvalidParameter);
       },
       files_free,
       {InstallStage::remove_finalize, FailureReason::schedule_failed, {}, {}},
       MarkKind::uninstall_key_deleted,
       true,
       true,
       false},
      // Refused, and its deletion at restart refused as well.
      {"the root neither deleted nor scheduled",
       [](Installed& i) {
         i.fake.files.fail(FsOp::set_disposition, kRoot, sys::kErrorAccessDenied);
         i.fake.files.fail(FsOp::move_file, kRoot, sys::kErrorAccessDenied);
       },
       files_free,
       {InstallStage::remove_finalize, FailureReason::schedule_failed, {}, {}},
       MarkKind::uninstall_key_deleted,
       true,
       false,
       false},
      // Everything is gone, but whether the restart deletes something under the root is unknown.
      {"the pending renames unreadable",
       [](Installed& i) {
         i.fake.registry.inject(FakeRegistry::Call::query_value,
                                std::u16string(registry::kSessionManagerKey),
                                sys::kErrorAccessDenied);
       },
       nothing,
       {InstallStage::remove_finalize, FailureReason::unsafe_object, sys::kErrorAccessDenied, {}},
       MarkKind::root_done,
       false,
       false,
       false},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installed install;
    c.arrange(install);

    DiagnosticsRecord record = install.remove();
    EXPECT_EQ(record.outcome, InstallOutcome::remove_incomplete);
    EXPECT_EQ(record.exit_code(), 32);
    EXPECT_EQ(record.primary, c.primary);
    EXPECT_EQ(record.recovery_error, std::nullopt);
    // The journal stays unfinished, with every mark the removal reached.
    EXPECT_EQ(install.marks_on_disk(), marks_through(c.last_mark));
    EXPECT_EQ(install.fake.services.find(kService), nullptr);
    EXPECT_EQ(install.fake.files.exists(kRoot), c.root_left);
    EXPECT_EQ(install.fake.files.exists(kUninstaller), c.uninstaller_left);
    EXPECT_EQ(install.registry_entries_left(), c.registry_left);
    EXPECT_EQ(install.fake.children.runs.size(), 1u);

    c.cause_gone(install);
    record = install.recover();
    EXPECT_EQ(record.outcome, InstallOutcome::removed);
    EXPECT_EQ(record.exit_code(), 30);
    EXPECT_EQ(record.primary, std::nullopt);
    EXPECT_TRUE(record.reboot_pending.empty());
    // The desktop client's runs were made once, by the removal.
    EXPECT_EQ(install.fake.children.runs.size(), 1u);
    install.expect_nothing_left();

    EXPECT_EQ(install.recover().outcome, InstallOutcome::nothing_to_recover);
    install.expect_nothing_left();
  }
}

// A file still held when "--recover" carries the removal on: its deletion is scheduled for the
// restart this time, and the removal ends waiting for it (31).
TEST(RemoveIncomplete, AFileStillHeldIsLeftToTheRestart) {
  Installed install;
  install.holder = install.fake.files.hold(kHeld);
  install.fake.files.fail(FsOp::move_file, kHeld, sys::kErrorAccessDenied, 1);
  ASSERT_EQ(install.remove().exit_code(), 32);

  // Who holds it cannot be told this time.
  install.fake.restart_manager.start_error = sys::kErrorAccessDenied;
  const DiagnosticsRecord record = install.recover();
  EXPECT_EQ(record.outcome, InstallOutcome::removed_reboot_pending);
  EXPECT_EQ(record.exit_code(), 31);
  EXPECT_EQ(record.primary, std::nullopt);
  EXPECT_EQ(record.holders,
            (model::HolderReport{model::HolderStatus::query_failed, sys::kErrorAccessDenied, {}}));
  EXPECT_EQ(record.reboot_pending,
            (std::vector<std::string>{"resources\\zelvor-service.exe", "resources", "."}));
  EXPECT_TRUE(install.fake.files.exists(kHeld));
  EXPECT_FALSE(install.fake.files.exists(kUninstaller));
  EXPECT_FALSE(install.registry_entries_left());
  EXPECT_FALSE(install.fake.files.exists(journal_file_path(kStage)));
  EXPECT_EQ(install.recover().outcome, InstallOutcome::nothing_to_recover);
  install.holder.reset();
}

// The root is gone already when "--recover" carries the removal on, so only the registry entries
// are left, and their deletion fails once: incomplete again, then finished by the next recovery.
TEST(RemoveIncomplete, ARegistryFailureAfterTheRootWentIsFinishedByTheNextRecovery) {
  Installed install;
  install.fake.registry.inject(FakeRegistry::Call::query_value,
                               std::u16string(registry::kSessionManagerKey),
                               sys::kErrorAccessDenied);
  ASSERT_EQ(install.remove().exit_code(), 32);
  ASSERT_FALSE(install.fake.files.exists(kRoot));
  // The entries are back, as a user's repair of the registry may have put them.
  ASSERT_TRUE(registry::write_entries(registry::machine_registry(install.fake.registry), kRoot, 1));
  install.fake.registry.inject(FakeRegistry::Call::delete_tree,
                               std::u16string(registry::kUninstallKey), sys::kErrorAccessDenied);

  DiagnosticsRecord record = install.recover();
  EXPECT_EQ(record.outcome, InstallOutcome::remove_incomplete);
  EXPECT_EQ(record.primary,
            (EngineFault{InstallStage::remove_registry, FailureReason::registry_failed,
                         sys::kErrorAccessDenied, std::nullopt}));
  EXPECT_EQ(install.marks_on_disk(), marks_through(MarkKind::root_done));
  EXPECT_TRUE(install.fake.registry.has_key(std::u16string(registry::kUninstallKey)));

  record = install.recover();
  EXPECT_EQ(record.outcome, InstallOutcome::removed);
  EXPECT_EQ(record.primary, std::nullopt);
  install.expect_nothing_left();
  EXPECT_EQ(install.recover().outcome, InstallOutcome::nothing_to_recover);
}

}  // namespace
}  // namespace txn::engine
