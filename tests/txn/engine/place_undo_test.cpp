// The place stage and the undo of single operations over the fake file system: the decision table
// of undo, a plan placed with its backups and placed again, every operation undone back to the
// byte-identical tree, interrupted operations, a held file, a retired reparse point, a file that
// became a folder, and entries swapped in by another process.

#include <gtest/gtest.h>

#include <chrono>
#include <ranges>

#include "tests/common/checked.h"
#include "tests/txn/engine/apply_test_support.h"
#include "tests/txn/fake/crash_points.h"
#include "txn/engine/journal_file.h"
#include "txn/engine/place.h"
#include "txn/engine/roll_back.h"
#include "txn/engine/scan_and_plan.h"
#include "txn/engine/undo.h"
#include "txn/fs/stat.h"
#include "txn/model/journal_json.h"
#include "txn/sys/win32_error.h"

namespace txn::engine {
namespace {

using namespace std::chrono_literals;
using fake::FsOp;
using fs::EntryState;
using model::Op;
using model::RetireKind;
using test_support::kPayload;
using test_support::kRoot;
using test_support::kStage;
using test_support::tree_of;

// The three identities stand for the installed entry (kOld), the payload entry (kNew) and an entry
// belonging to neither (kOther).
const fs::FileId kOld{0, 1};
const fs::FileId kNew{0, 2};
const fs::FileId kOther{0, 3};

// Replace: a new target with an old backup restores over it. Old under both names, as left after
// the backup hard link, drops the link. An old target with no backup means nothing started. A
// missing target with an old backup restores the backup. Anything else is foreign. Add: a new
// target is trashed whatever sits at the backup name. Retire: a backup of the wrong kind, file
// against reparse point, is foreign.
TEST(UndoAction, DecidesFromTheEntriesAsTheyAreNow) {
  const Op replace{Op::Replace{0, "a", kOld, kNew}};
  const Op add{Op::Add{1, "b", kNew}};
  const Op retire_file{Op::Retire{2, "c", kOld, RetireKind::file}};
  const Op retire_link{Op::Retire{3, "d", kOld, RetireKind::reparse}};
  const Op mkdir{Op::MkDir{4, "e"}};
  const EntryState missing = EntryState::missing();
  const EntryState old_file = EntryState::file(kOld);
  const EntryState new_file = EntryState::file(kNew);
  const EntryState other_file = EntryState::file(kOther);
  const EntryState old_link = EntryState::reparse(kOld);
  const EntryState folder = EntryState::directory(kOther);
  struct Case {
    const Op& op;
    EntryState target;
    EntryState backup;
    // This is the entry an earlier retire moved from the same name. A target equal to it means
    // that retire is already undone, so nothing is left to do.
    std::optional<EntryState> retired;
    UndoAction action;
  };
  const Case cases[] = {
      {replace, new_file, old_file, {}, UndoAction::restore_replacing},
      {replace, old_file, old_file, {}, UndoAction::drop_backup_link},
      {replace, old_file, missing, {}, UndoAction::nothing},
      {replace, missing, old_file, {}, UndoAction::restore_backup},
      {replace, new_file, missing, {}, UndoAction::foreign},
      {replace, other_file, old_file, {}, UndoAction::foreign},
      {replace, missing, missing, {}, UndoAction::foreign},
      {add, new_file, missing, {}, UndoAction::trash_added},
      {add, new_file, other_file, {}, UndoAction::trash_added},
      {add, missing, missing, {}, UndoAction::nothing},
      {add, other_file, missing, {}, UndoAction::foreign},
      {add, old_link, missing, old_link, UndoAction::nothing},
      // The retired entry wins over every other rule, even over a target that looks added.
      {add, new_file, missing, new_file, UndoAction::nothing},
      {retire_file, old_file, missing, {}, UndoAction::nothing},
      {retire_file, missing, old_file, {}, UndoAction::restore_backup},
      {retire_file, missing, old_link, {}, UndoAction::foreign},
      {retire_file, old_file, old_file, {}, UndoAction::foreign},
      {retire_link, missing, old_link, {}, UndoAction::restore_backup},
      {retire_link, old_link, missing, {}, UndoAction::nothing},
      {retire_link, missing, old_file, {}, UndoAction::foreign},
      {mkdir, folder, missing, {}, UndoAction::trash_directory},
      {mkdir, missing, missing, {}, UndoAction::nothing},
      {mkdir, old_file, missing, old_file, UndoAction::nothing},
      {mkdir, other_file, missing, old_file, UndoAction::foreign},
      {mkdir, old_link, missing, {}, UndoAction::foreign},
  };
  // The trace names the failing row by its index, since the rows share operations and states.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const Case& c = cases[i];
    EXPECT_EQ(undo_action(c.op, c.target, c.backup, c.retired), c.action);
  }
}

// The old install in the root, the new payload in the stage, and the plan journaled.
class PlaceTest : public testing::Test {
 protected:
  // put_update leaves the old install in the root and the payload in the stage. The stage also
  // gets the installer copy.
  PlaceTest() {
    test_support::put_update(fake.files);
    fake.files.add_file(kStage + u"\\zelvor-service-install.exe", "installer v2");
  }

  void plan() {
    // A plan that fails ends the test here, before anything reads the journal.
    ::test_support::value_of(scan_and_plan(system, context, std::nullopt));
  }

  // The operations are undone newest first, so an entry added into a folder is undone before the
  // mkdir that made the folder. ASSERT_TRUE returns only from this helper, so the calling test
  // keeps running after a failure.
  void undo_all() {
    for (const Op& op : std::views::reverse(context.journal->ops)) {
      SCOPED_TRACE(op.rel());
      ASSERT_TRUE(undo_op(system, context, op));
    }
  }

  // This counts the calls of one kind the file system has recorded since the last clear_calls.
  std::size_t calls_of(FsOp op) const {
    return std::ranges::count_if(fake.files.calls(),
                                 [&](const fake::FsCall& call) { return call.op == op; });
  }

  fake::FakeSystem fake;
  // This member is declared after fake so that fake already exists when system is initialized from
  // it.
  sys::System system = fake.system();
  RunContext context = test_support::apply_context();
};

// The first place fills the root and keeps backups, and undo_all then has to give back the tree
// exactly as it was. The second place, run after clear_calls, must find every operation already
// done. So it makes no rename, hard link or directory, and the root does not change.
TEST_F(PlaceTest, PlacesThePayloadKeepsBackupsAndPlacesAgainWithoutMoving) {
  const auto before = tree_of(fake.files, kRoot);
  const auto old_uninstaller = fake.files.entry(kRoot + u"\\uninstall.exe")->id;
  plan();
  ASSERT_TRUE(place(system, context));

  EXPECT_EQ(fake.files.contents(kRoot + u"\\uninstall.exe"), "uninstall v2");
  EXPECT_EQ(fake.files.contents(kRoot + u"\\resources\\zelvor-service.exe"), "service v2");
  EXPECT_EQ(fake.files.contents(kRoot + u"\\new\\data\\x.dat"), "added");
  // notes.txt and old\\lib\\g.dat are not in the payload, so they were retired to the rollback
  // folder.
  EXPECT_FALSE(fake.files.exists(kRoot + u"\\notes.txt"));
  EXPECT_FALSE(fake.files.exists(kRoot + u"\\old\\lib\\g.dat"));
  // Emptied folders stay for finalize; the service's own folder is never touched.
  EXPECT_TRUE(fake.files.exists(kRoot + u"\\old\\lib"));
  EXPECT_EQ(fake.files.contents(kRoot +
                                u"\\.zelvor-service-v3\\generation-0000000000000001\\managed.yaml"),
            "generation");
  // A replaced file stays the same file under a second name; a retired one was moved.
  const auto backup = fake.files.entry(kStage + u"\\rollback\\uninstall.exe");
  ASSERT_TRUE(backup);
  EXPECT_EQ(backup->id, old_uninstaller);
  EXPECT_EQ(backup->contents, "uninstall v1");
  // The installed name now points at the payload file, so the old file keeps only its rollback
  // name.
  EXPECT_EQ(backup->links, 1u);
  EXPECT_EQ(fake.files.contents(kStage + u"\\rollback\\old\\lib\\g.dat"), "dropped folder");
  EXPECT_EQ(fake.files.contents(kStage + u"\\rollback\\notes.txt"), "dropped file");
  // Only planned and placing are recorded; place adds no mark for its end.
  EXPECT_EQ(context.journal->marks,
            (std::vector<model::JournalMark>{model::MarkKind::planned, model::MarkKind::placing}));

  const auto placed = tree_of(fake.files, kRoot);
  fake.files.clear_calls();
  ASSERT_TRUE(place(system, context));
  EXPECT_EQ(tree_of(fake.files, kRoot), placed);
  EXPECT_EQ(calls_of(FsOp::set_rename), 0u);
  EXPECT_EQ(calls_of(FsOp::create_hard_link), 0u);
  EXPECT_EQ(calls_of(FsOp::create_directory), 0u);

  undo_all();
  EXPECT_EQ(tree_of(fake.files, kRoot), before);
  // No handle stays open on either the place path or the undo path.
  EXPECT_EQ(fake.files.open_handles(), 0u);
}

#if defined(ZELVOR_CRASH_POINTS)
// Each crash point gets a fresh planned update. The armed scope ends before the undo, so the undo
// itself never hits the point. Operations that place never reached are still undone, and each
// finds its entries untouched and does nothing.
TEST_F(PlaceTest, EveryInterruptedOperationIsUndoneFromWhereItStopped) {
  for (const char* point : {"place:backup_linked", "place:moved_into_place",
                            "place:moved_to_rollback", "place:folder_made"}) {
    SCOPED_TRACE(point);
    test_support::PlannedUpdate update;
    fake::FakeSystem& local = update.fake;
    sys::System& local_system = update.system;
    RunContext& run = update.context;
    const auto before = tree_of(local.files, kRoot);
    {
      fake::ArmedCrashPoint armed(point);
      EXPECT_THROW((void)place(local_system, run), fake::CrashedAt);
    }
    // Each operation decides from the entries: newest first, every one is undone or left.
    for (const Op& op : std::views::reverse(run.journal->ops)) {
      SCOPED_TRACE(op.rel());
      ASSERT_TRUE(undo_op(local_system, run, op));
    }
    EXPECT_EQ(tree_of(local.files, kRoot), before);
    EXPECT_EQ(local.files.open_handles(), 0u);
  }
}

// place is cut after the backup hard link. The installed name and the rollback name are then the
// same file, so the undo only removes the rollback name. Run again, the undo finds nothing to do.
TEST_F(PlaceTest, AReplaceCutAfterItsBackupLinkKeepsTheInstalledFile) {
  plan();
  {
    fake::ArmedCrashPoint armed("place:backup_linked");
    EXPECT_THROW((void)place(system, context), fake::CrashedAt);
  }
  const Op& first = context.journal->ops.front();
  ASSERT_EQ(first.rel(), "uninstall.exe");
  const auto target =
      ::test_support::value_of(fs::stat_no_follow(fake.files, kRoot + u"\\uninstall.exe"));
  const auto backup = ::test_support::value_of(
      fs::stat_no_follow(fake.files, kStage + u"\\rollback\\uninstall.exe"));
  // The two states are equal because both names resolve to one file identity.
  EXPECT_EQ(target, backup);
  EXPECT_EQ(undo_action(first, target, backup, std::nullopt), UndoAction::drop_backup_link);
  ASSERT_TRUE(undo_op(system, context, first));
  EXPECT_FALSE(fake.files.exists(kStage + u"\\rollback\\uninstall.exe"));
  ASSERT_EQ(fake.files.contents(kRoot + u"\\uninstall.exe"), "uninstall v1");
  EXPECT_EQ(fake.files.entry(kRoot + u"\\uninstall.exe")->links, 1u);
  const auto after =
      ::test_support::value_of(fs::stat_no_follow(fake.files, kRoot + u"\\uninstall.exe"));
  EXPECT_EQ(undo_action(first, after, EntryState::missing(), std::nullopt), UndoAction::nothing);
}
#endif

// The hold shares read only, so moving notes.txt away fails with a sharing violation. place
// retries on the fake clock for exactly 30 seconds, with no sleep longer than 100 ms. It then asks
// the restart manager who holds the file and records process 77 by the file name of its image
// only.
TEST_F(PlaceTest, AHeldFileIsRetriedForTheBudgetThenItsHoldersAreRecorded) {
  plan();
  const sys::Path held_path = kRoot + u"\\notes.txt";
  auto held = fake.files.hold(held_path, sys::kShareRead);
  fake.restart_manager.holders[held_path] = {77};
  fake.restart_manager.images[77] = u"C:\\Tools\\editor.exe";
  const auto start = fake.clock.now();

  auto placed = place(system, context);
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error(),
            (model::EngineFault{model::InstallStage::place, model::FailureReason::sharing_violation,
                                sys::kErrorSharingViolation, "notes.txt"}));
  EXPECT_EQ(fake.clock.now() - start, std::chrono::seconds(30));
  ASSERT_FALSE(fake.clock.sleeps().empty());
  EXPECT_LE(std::ranges::max(fake.clock.sleeps()), std::chrono::milliseconds(100));
  ASSERT_TRUE(context.holders);
  EXPECT_EQ(context.holders->processes, (std::vector<model::HolderProcess>{{77, "editor.exe"}}));
  EXPECT_FALSE(context.holders->win32);
  EXPECT_TRUE(fake.files.exists(held_path));

  // A holder query that fails is recorded as its code; the fault stays the same.
  fake.restart_manager.start_error = 5;
  auto again = place(system, context);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().reason, model::FailureReason::sharing_violation);
  EXPECT_EQ(context.holders->win32, 5u);
  EXPECT_TRUE(context.holders->processes.empty());
}

// readme.txt is held after a successful place. roll_back uses the same 30-second retry and reports
// the fault under the rollback stage with the held entry's name.
TEST_F(PlaceTest, ARollbackRetriesAHeldEntryForThirtySeconds) {
  plan();
  ASSERT_TRUE(place(system, context));
  auto held = fake.files.hold(kRoot + u"\\readme.txt", sys::kShareRead);
  const auto start = fake.clock.now();

  auto rolled = roll_back(system, context);
  ASSERT_FALSE(rolled);
  EXPECT_EQ(rolled.error(), (model::EngineFault{model::InstallStage::rollback,
                                                model::FailureReason::sharing_violation,
                                                sys::kErrorSharingViolation, "readme.txt"}));
  EXPECT_EQ(fake.clock.now() - start, std::chrono::seconds(30));
}

// swap_file puts a file of another identity at the client's name. place then refuses it with no
// Win32 code, leaves its contents and makes no backup. undo_op fails on the same entry too.
// find_if is dereferenced as found because the plan holds that path.
TEST_F(PlaceTest, SwappedEntriesAreForeignAndNeverMoved) {
  plan();
  // Another process put its own file where the installed client was.
  fake::FakeFileSystem& files = fake.files;
  const sys::Path client = kRoot + u"\\zelvor-client.exe";
  test_support::swap_file(files, client, "someone else's");

  auto placed = place(system, context);
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error(),
            (model::EngineFault{model::InstallStage::place, model::FailureReason::foreign_identity,
                                std::nullopt, "zelvor-client.exe"}));
  EXPECT_EQ(files.contents(client), "someone else's");
  EXPECT_FALSE(files.exists(kStage + u"\\rollback\\zelvor-client.exe"));

  // Undo refuses it too, whatever the operation.
  const auto replace = std::ranges::find_if(
      context.journal->ops, [](const Op& op) { return op.rel() == "zelvor-client.exe"; });
  auto undone = undo_op(system, context, *replace);
  ASSERT_FALSE(undone);
  EXPECT_EQ(undone.error().text, "foreign_identity");
  EXPECT_EQ(files.contents(client), "someone else's");

  // A payload item swapped after planning is refused at its move.
  test_support::PlannedUpdate other;
  // Here the payload item changes after the plan, so its identity no longer matches the journal.
  // The move into the root is refused, and readme.txt never appears there.
  const sys::Path item = kPayload + u"\\readme.txt";
  test_support::swap_file(other.fake.files, item, "swapped");
  auto refused = place(other.system, other.context);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rel, "readme.txt");
  EXPECT_FALSE(other.fake.files.exists(kRoot + u"\\readme.txt"));
}

// The root holds a symbolic link to a file outside it, and the payload holds a plain file of the
// same name. The plan therefore has two operations, retire first. place moves the link itself,
// still a symlink, into the rollback folder without following it, and the outside file is never
// changed. The reverse undo puts the link back.
TEST_F(PlaceTest, AReparsePointIsRetiredAsItselfAndComesBack) {
  fake::FakeSystem local;
  local.files.add_directories(kRoot);
  local.files.add_directories(u"C:\\Elsewhere");
  local.files.add_file(u"C:\\Elsewhere\\target.txt", "not ours");
  local.files.add_symlink(kRoot + u"\\link", u"C:\\Elsewhere\\target.txt", false);
  test_support::put_tree(local.files, kPayload, {{u"link", "now a file"}});
  sys::System local_system = local.system();
  RunContext run = test_support::apply_context();
  ASSERT_TRUE(scan_and_plan(local_system, run, std::nullopt));
  ASSERT_EQ(run.journal->ops.size(), 2u);
  ASSERT_TRUE(std::holds_alternative<Op::Retire>(run.journal->ops[0].value));
  const auto before = tree_of(local.files, kRoot);

  ASSERT_TRUE(place(local_system, run));
  EXPECT_EQ(local.files.contents(kRoot + u"\\link"), "now a file");
  ASSERT_TRUE(local.files.exists(kStage + u"\\rollback\\link"));
  EXPECT_EQ(local.files.entry(kStage + u"\\rollback\\link")->kind, fake::FakeKind::symlink);
  EXPECT_EQ(local.files.contents(u"C:\\Elsewhere\\target.txt"), "not ours");

  for (const Op& op : std::views::reverse(run.journal->ops)) {
    ASSERT_TRUE(undo_op(local_system, run, op));
  }
  EXPECT_EQ(tree_of(local.files, kRoot), before);
  EXPECT_EQ(local.files.contents(u"C:\\Elsewhere\\target.txt"), "not ours");
}

// The journal is built by hand: retire file x, make folder x, add x\\y. Undoing the mkdir alone
// must empty the folder into the trash first. That includes entries no operation made.
TEST_F(PlaceTest, AFileThatBecameAFolderIsUndoneThroughTheTrash) {
  fake::FakeSystem local;
  local.files.add_directories(kRoot);
  const fs::FileId file_id = local.files.add_file(kRoot + u"\\x", "was a file");
  test_support::put_tree(local.files, kPayload, {{u"x\\y", "inside"}});
  const fs::FileId payload_id = local.files.entry(kPayload + u"\\x\\y")->id;
  sys::System local_system = local.system();
  RunContext run = test_support::apply_context();
  model::Journal journal;
  journal.txid = test_support::kTxid;
  journal.stage.file_id = fs::FileId{0, 9};
  journal.ops = {Op{Op::Retire{0, "x", file_id, RetireKind::file}}, Op{Op::MkDir{1, "x"}},
                 Op{Op::Add{2, "x\\y", payload_id}}};
  run.journal = journal;
  const auto before = tree_of(local.files, kRoot);
  ASSERT_TRUE(place(local_system, run));
  EXPECT_EQ(local.files.contents(kRoot + u"\\x\\y"), "inside");

  // Something the service wrote into the created folder, and a trash name already taken.
  local.files.add_file(kRoot + u"\\x\\late.log", "late");
  // And a name the Win32 parser would reshape, left by a script.
  local.files.add_file(u"\\\\?\\" + kRoot + u"\\x\\odd. ", "odd");
  local.files.add_directories(kStage + u"\\trash");
  local.files.add_file(kStage + u"\\trash\\dir-1-0", "taken");

  // Undo of the mkdir alone: everything inside goes to the trash, the folder goes.
  const Op& mkdir = run.journal->ops[1];
  ASSERT_TRUE(undo_op(local_system, run, mkdir));
  EXPECT_FALSE(local.files.exists(kRoot + u"\\x"));
  // dir-1-0 is already taken, so it keeps its contents. The mkdir, whose sequence number is 1,
  // counts on to dir-1-1 and above.
  EXPECT_EQ(local.files.contents(kStage + u"\\trash\\dir-1-0"), "taken");
  std::vector<std::string> trashed;
  for (const sys::Path name : {u"dir-1-1", u"dir-1-2", u"dir-1-3"}) {
    trashed.push_back(local.files.contents(kStage + u"\\trash\\" + name).value_or("<missing>"));
  }
  // The test sorts the contents so it does not rely on which entry got which trash name.
  std::ranges::sort(trashed);
  EXPECT_EQ(trashed, (std::vector<std::string>{"inside", "late", "odd"}));

  ASSERT_TRUE(undo_op(local_system, run, run.journal->ops[0]));
  EXPECT_EQ(tree_of(local.files, kRoot), before);
  // Run again, the mkdir sees the retired file back in place and leaves it.
  ASSERT_TRUE(undo_op(local_system, run, mkdir));
  ASSERT_TRUE(undo_op(local_system, run, run.journal->ops[2]));
  EXPECT_EQ(tree_of(local.files, kRoot), before);
  EXPECT_EQ(local.files.open_handles(), 0u);
}

// The budget is passed by reference and spent by the waits. A held entry retries until the budget
// reaches zero, after 2 s on the fake clock, and then reports a sharing violation under rollback.
TEST_F(PlaceTest, UndoRetriesAHeldEntryWithinItsBudget) {
  plan();
  ASSERT_TRUE(place(system, context));
  const auto readme = std::ranges::find_if(context.journal->ops,
                                           [](const Op& op) { return op.rel() == "readme.txt"; });
  auto held = fake.files.hold(kRoot + u"\\readme.txt", sys::kShareRead);
  fs::TimeBudget budget = 2s;
  const auto start = fake.clock.now();
  auto undone = undo_op_with_budget(system, context, *readme, budget);
  ASSERT_FALSE(undone);
  EXPECT_EQ(undone.error(), (model::EngineFault{model::InstallStage::rollback,
                                                model::FailureReason::sharing_violation,
                                                sys::kErrorSharingViolation, "readme.txt"}));
  EXPECT_EQ(budget, fs::TimeBudget::zero());
  EXPECT_EQ(fake.clock.now() - start, 2s);

  held.reset();
  budget = 2s;
  // Once the hold is released, the undo succeeds without spending any of the budget. The added
  // file is moved to the trash under "op-" followed by its sequence number.
  ASSERT_TRUE(undo_op_with_budget(system, context, *readme, budget));
  EXPECT_EQ(budget, 2s);
  EXPECT_FALSE(fake.files.exists(kRoot + u"\\readme.txt"));
  EXPECT_EQ(fake.files.contents(kStage + u"\\trash\\op-" +
                                test_support::wide(std::to_string(readme->seq()))),
            "added too");

  // Any other error is foreign, with what is left of the budget.
  const auto client = std::ranges::find_if(
      context.journal->ops, [](const Op& op) { return op.rel() == "zelvor-client.exe"; });
  // The rename failure is not a sharing violation. So it is reported at once as foreign_identity
  // with its code, and the budget is left whole.
  fake.files.fail(FsOp::set_rename, kStage + u"\\rollback\\zelvor-client.exe",
                  sys::kErrorInvalidParameter);
  budget = 2s;
  auto failed = undo_op_with_budget(system, context, *client, budget);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), (model::EngineFault{model::InstallStage::rollback,
                                                model::FailureReason::foreign_identity,
                                                sys::kErrorInvalidParameter, "zelvor-client.exe"}));
  EXPECT_EQ(budget, 2s);
}

}  // namespace
}  // namespace txn::engine
