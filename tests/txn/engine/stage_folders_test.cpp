// Stage folders and the journal file over the fake file system: progress marks that memory and
// disk agree on, finished and unfinished journals, the sweep of older stages and when it stops,
// the cleanup at the end of a run, and folder anchors.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "tests/common/checked.h"
#include "tests/txn/fake/crash_points.h"
#include "tests/txn/fake/fake_system.h"
#include "tests/txn/fake/hooked_file_system.h"
#include "txn/engine/anchor.h"
#include "txn/engine/finish_run.h"
#include "txn/engine/journal_file.h"
#include "txn/engine/stage_sweep.h"
#include "txn/fs/stat.h"
#include "txn/model/journal_json.h"
#include "txn/sys/win32_error.h"

namespace txn::engine {
namespace {

using fake::FakeSystem;
using fake::FsOp;
using model::MarkKind;

// Folder that contains both the install root and its stage folders.
const sys::Path kApps = u"C:\\Apps";
const sys::Path kRoot = u"C:\\Apps\\Zelvor";
const std::string kTxid = "0123456789abcdef0123456789abcdef";
// The run's own stage: ".Zelvor-upgrade-" plus the 32-digit txid, placed next to the root.
const sys::Path kStage = u"C:\\Apps\\.Zelvor-upgrade-0123456789abcdef0123456789abcdef";
// An older stage from another transaction, for the sweep and the finished checks.
const sys::Path kOlder = u"C:\\Apps\\.Zelvor-upgrade-00000000000000000000000000000001";

// Journal for the run's txid with fixed anchors for root and stage (volume 1, ids 1 and 2) and the
// given marks.
model::Journal journal_of(model::JournalKind kind, std::vector<model::JournalMark> marks) {
  model::Journal journal;
  journal.kind = kind;
  journal.txid = kTxid;
  journal.root = {"C:\\Apps\\Zelvor", 1, fs::FileId{0, 1}};
  journal.stage = {"C:\\Apps\\.Zelvor-upgrade-" + kTxid, 1, fs::FileId{0, 2}};
  journal.marks = std::move(marks);
  return journal;
}

// Serialized journal text, as it would be written to disk.
std::string text_of(const model::Journal& journal) {
  return ::test_support::value_of(model::write_journal(journal));
}

// A stage folder with a payload file and the given journal text (none: no journal folder).
void stage_with_journal(fake::FakeFileSystem& files, const sys::Path& folder,
                        std::optional<std::string> text) {
  // Every stage gets a payload file, so there is something inside to delete.
  files.add_directories(folder + u"\\payload\\bin");
  files.add_file(folder + u"\\payload\\bin\\x.exe", "x");
  // Without text, no journal folder is created at all, which differs from an empty journal file.
  if (!text) return;
  files.add_directories(folder + u"\\journal");
  files.add_file(folder + u"\\journal\\txn.json", *text);
}

class StageTest : public ::testing::Test {
 protected:
  // The root and the run's own stage exist; context names them, the txid and the diagnostics
  // folder next to the root.
  StageTest() {
    fake.files.add_directories(kRoot);
    fake.files.add_directory(kStage);
    context.root = kRoot;
    context.stage = kStage;
    context.txid = kTxid;
    context.diagnostics_dir = kApps + u"\\Zelvor-Install-Diagnostics";
  }

  // Marks read back from the journal file on disk; a missing file counts as none, and text that
  // does not parse fails the test.
  std::vector<model::JournalMark> marks_on_disk() {
    auto text = fake.files.contents(journal_file_path(kStage));
    if (!text) return {};
    auto journal = model::read_journal(*text);
    EXPECT_TRUE(journal);
    return journal ? journal->marks : std::vector<model::JournalMark>{};
  }

  FakeSystem fake;
  RunContext context;
};

// A mark is added in memory, then written; if the write fails, the mark is taken off again so that
// memory and disk agree.
TEST_F(StageTest, AMarkWhoseWriteFailsIsTakenOffAgain) {
  context.journal = journal_of(model::JournalKind::apply, {});
  ASSERT_TRUE(append_mark_and_save(fake.files, context, MarkKind::planned));
  EXPECT_EQ(marks_on_disk(), context.journal->marks);

  // Moving the .tmp file into place fails once, so the journal is written to a temporary file and
  // then moved over the old one.
  fake.files.fail(FsOp::move_file, journal_file_path(kStage) + u".tmp", sys::kErrorAccessDenied, 1);
  auto failed = append_mark_and_save(fake.files, context, MarkKind::fenced);
  ASSERT_FALSE(failed);
  EXPECT_EQ(sys::win32_code(failed.error()), sys::kErrorAccessDenied);
  // The fenced mark was removed from memory after the failed save.
  EXPECT_EQ(context.journal->marks, (std::vector<model::JournalMark>{MarkKind::planned}));
  EXPECT_EQ(marks_on_disk(), context.journal->marks);

  // The next save works, and fenced never reaches the disk.
  ASSERT_TRUE(append_mark_and_save(fake.files, context, MarkKind::placing));
  EXPECT_EQ(marks_on_disk(),
            (std::vector<model::JournalMark>{MarkKind::planned, MarkKind::placing}));
  EXPECT_EQ(fake.files.open_handles(), 0u);
}

#if defined(ZELVOR_CRASH_POINTS)
// An armed crash point throws only after the mark is on disk, so a crash there leaves fenced
// recorded.
TEST_F(StageTest, AnArmedMarkCrashesOnlyOnceItIsOnDisk) {
  using fake::ArmedCrashPoint;
  using fake::CrashedAt;
  context.journal = journal_of(model::JournalKind::apply, {});
  ASSERT_TRUE(append_mark_and_save(fake.files, context, MarkKind::planned));
  ArmedCrashPoint armed("mark:fenced");
  try {
    (void)append_mark_and_save(fake.files, context, MarkKind::fenced);
    ADD_FAILURE() << "the armed mark did not crash";
  } catch (const CrashedAt& crash) {
    EXPECT_EQ(crash.point, "mark:fenced");
  }
  EXPECT_EQ(marks_on_disk(),
            (std::vector<model::JournalMark>{MarkKind::planned, MarkKind::fenced}));
}
#endif

// Each refusal leaves the marks in memory as they were.
TEST_F(StageTest, MarksAreRefusedWithoutAJournalOrAWritableRecord) {
  auto missing = append_mark_and_save(fake.files, context, MarkKind::planned);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "missing journal");

  context.journal = journal_of(model::JournalKind::apply, {});
  // A txid that does not pass the journal's checks is refused before anything is written.
  context.journal->txid = "NOT-A-TXID";
  auto invalid = append_mark_and_save(fake.files, context, MarkKind::planned);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().text, "invalid journal");
  EXPECT_TRUE(context.journal->marks.empty());

  // A file where the journal folder goes.
  context.journal = journal_of(model::JournalKind::apply, {});
  // A file where the journal folder belongs blocks the save.
  fake.files.add_file(kStage + u"\\journal", "in the way");
  auto blocked = append_mark_and_save(fake.files, context, MarkKind::planned);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(context.journal->marks.empty());

  // A stage folder without its journal folder gets one.
  RunContext other = context;
  // A second stage with a different txid but no journal folder; the save creates the folder.
  other.stage = kApps + u"\\.Zelvor-upgrade-fedcba9876543210fedcba9876543210";
  fake.files.add_directory(other.stage);
  ASSERT_TRUE(append_mark_and_save(fake.files, other, MarkKind::planned));
  EXPECT_TRUE(fake.files.exists(journal_file_path(other.stage)));
}

// The limit is the largest journal that can still be read back; a mark that would pass it is
// refused before it is written.
TEST_F(StageTest, AJournalTooLargeToBeReadBackIsNeverWritten) {
  context.journal = journal_of(model::JournalKind::apply, {});
  const std::size_t unmarked = text_of(*context.journal).size();
  // Room for the later marks is judged at planning, to the byte.
  constexpr std::size_t kRoom = 64 << 10;
  // The limit must hold the unmarked journal plus 65536 bytes: exactly that size passes, one byte
  // less fails.
  EXPECT_TRUE(journal_leaves_room(*context.journal, unmarked + kRoom));
  EXPECT_FALSE(journal_leaves_room(*context.journal, unmarked + kRoom - 1));
  EXPECT_FALSE(journal_leaves_room(*context.journal, kRoom - 1));
  // With no limit given, the built-in limit leaves enough room.
  EXPECT_TRUE(journal_leaves_room(*context.journal));

  // A mark whose journal would pass the limit is refused and taken off; the file on disk stays
  // the last journal that fits, readable.
  const std::size_t planned =
      text_of(journal_of(model::JournalKind::apply, {MarkKind::planned})).size();
  // The limit is set to the size of the journal with one mark, so that mark just fits.
  ASSERT_TRUE(append_mark_and_save(fake.files, context, MarkKind::planned, planned));
  const auto written = fake.files.contents(journal_file_path(kStage));
  ASSERT_TRUE(written);
  EXPECT_EQ(written->size(), planned);
  // Adding fenced would pass the limit: refused with no OS code, taken off in memory, the file
  // unchanged and no .tmp left behind.
  auto refused = append_mark_and_save(fake.files, context, MarkKind::fenced, planned);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "journal too large");
  EXPECT_EQ(refused.error().os_error, 0u);
  EXPECT_EQ(context.journal->marks, (std::vector<model::JournalMark>{MarkKind::planned}));
  EXPECT_EQ(fake.files.contents(journal_file_path(kStage)), written);
  EXPECT_FALSE(fake.files.exists(journal_file_path(kStage) + u".tmp"));
  auto read = read_journal_file(fake.files, kStage);
  ASSERT_TRUE(read && *read);
  EXPECT_TRUE(model::read_journal(**read));
  EXPECT_EQ(fake.files.open_handles(), 0u);
}

// A stage counts as finished only when its journal is read and shows a finished ending for its
// kind; anything uncertain counts as unfinished.
TEST_F(StageTest, DoubtAboutAJournalCountsAsUnfinished) {
  struct Case {
    const char* what;
    std::optional<std::string> text;
    bool unfinished;
  };
  using model::JournalKind;
  // Far beyond the room kept for marks, and still read whole.
  model::Journal large = journal_of(JournalKind::apply, {MarkKind::planned, MarkKind::rolled_back});
  // 8192 entries make the journal far larger than the room kept for marks, yet it is still read
  // whole and judged finished.
  large.generated_before.assign(8192, "service-logs");
  // The ending depends on the kind: aborted finishes a remove but not an apply, and rolled_back
  // finishes an apply but not a remove.
  const Case cases[] = {
      {"no journal", std::nullopt, false},
      {"apply rolled back, 128 KiB", text_of(large), false},
      {"apply finalized",
       text_of(journal_of(JournalKind::apply, {MarkKind::planned, MarkKind::finalized})), false},
      {"apply rolled back",
       text_of(journal_of(JournalKind::apply, {MarkKind::planned, MarkKind::rolled_back})), false},
      {"apply aborted", text_of(journal_of(JournalKind::apply, {MarkKind::aborted})), true},
      {"remove aborted", text_of(journal_of(JournalKind::remove, {MarkKind::aborted})), false},
      {"remove rolled back", text_of(journal_of(JournalKind::remove, {MarkKind::rolled_back})),
       true},
      {"apply placing", text_of(journal_of(JournalKind::apply, {MarkKind::placing})), true},
      {"corrupt", "{\"format\":1}", true},
      {"not UTF-8", "\xFF\xFE", true},
      {"empty", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeSystem local;
    local.files.add_directories(kOlder);
    if (c.text) {
      local.files.add_directory(kOlder + u"\\journal");
      local.files.add_file(kOlder + u"\\journal\\txn.json", *c.text);
    }
    EXPECT_EQ(journal_unfinished(local.files, kOlder), c.unfinished);
  }
  fake.files.add_directories(kOlder + u"\\journal");
  fake.files.add_file(kOlder + u"\\journal\\txn.json", "{}");
  // A journal that exists but cannot be opened counts as unfinished.
  fake.files.fail(FsOp::create_file, kOlder + u"\\journal\\txn.json", sys::kErrorAccessDenied);
  EXPECT_TRUE(journal_unfinished(fake.files, kOlder));
}

// The sweep removes older stages that are finished or have no journal, and skips entries whose
// names are not exact stage names.
TEST_F(StageTest, TheSweepRetiresFinishedStagesOnlyWhenEveryStagePasses) {
  using model::JournalKind;
  const sys::Path finished = kOlder;
  const sys::Path without_journal = kApps + u"\\.Zelvor-upgrade-00000000000000000000000000000002";
  // Upper-case hex and a 31-digit name are not stage names, so their corrupt journals neither stop
  // the sweep nor get them deleted.
  const sys::Path upper = kApps + u"\\.Zelvor-upgrade-0000000000000000000000000000000A";
  const sys::Path short_name = kApps + u"\\.Zelvor-upgrade-0000000000000000000000000000003";
  stage_with_journal(
      fake.files, finished,
      text_of(journal_of(JournalKind::apply, {MarkKind::planned, MarkKind::finalized})));
  stage_with_journal(fake.files, without_journal, std::nullopt);
  stage_with_journal(fake.files, upper, "corrupt");
  stage_with_journal(fake.files, short_name, "corrupt");
  stage_with_journal(fake.files, kStage, "corrupt");  // the run's own stage is never looked at
  sys::System system = fake.system();

  // The sweep succeeds because every stage it recognised passed.
  ASSERT_TRUE(sweep_old_stages(system, context));
  EXPECT_FALSE(fake.files.exists(finished));
  EXPECT_FALSE(fake.files.exists(without_journal));
  EXPECT_TRUE(fake.files.exists(upper + u"\\payload\\bin\\x.exe"));
  EXPECT_TRUE(fake.files.exists(short_name + u"\\payload\\bin\\x.exe"));
  EXPECT_TRUE(fake.files.exists(kStage + u"\\payload\\bin\\x.exe"));
  EXPECT_EQ(fake.files.open_handles(), 0u);
}

// One stage that cannot be trusted fails the sweep, and the good stage survives, so no stage is
// deleted unless all pass.
TEST_F(StageTest, TheSweepStopsAtTheFirstStageItCannotTrustAndDeletesNothing) {
  using model::JournalKind;
  const sys::Path good = kOlder;
  const sys::Path bad = kApps + u"\\.Zelvor-upgrade-00000000000000000000000000000009";
  const std::string finished =
      text_of(journal_of(JournalKind::remove, {MarkKind::planned, MarkKind::finalized}));
  struct Case {
    const char* what;
    std::function<void(FakeSystem&)> arrange;
  };
  const Case cases[] = {
      {"unfinished journal",
       [&](FakeSystem& fake) {
         stage_with_journal(fake.files, bad,
                            text_of(journal_of(JournalKind::apply, {MarkKind::placing})));
       }},
      {"corrupt journal", [&](FakeSystem& fake) { stage_with_journal(fake.files, bad, "{"); }},
      {"owned by another user",
       [&](FakeSystem& fake) {
         stage_with_journal(fake.files, bad, finished);
         // A finished journal is not enough; the folder must also belong to the expected owner.
         fake.files.set_owner(bad, sys::Owner::other);
       }},
      {"a file with a stage folder's name",
       [&](FakeSystem& fake) { fake.files.add_file(bad, "x"); }},
      {"a junction with a stage folder's name",
       [&](FakeSystem& fake) { fake.files.add_junction(bad, kRoot); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeSystem local;
    local.files.add_directories(kRoot);
    local.files.add_directory(kStage);
    stage_with_journal(local.files, good, finished);
    c.arrange(local);
    sys::System system = local.system();
    auto swept = sweep_old_stages(system, context);
    ASSERT_FALSE(swept);
    // The error names the failing stage relative to the parent folder, without "C:\Apps\".
    EXPECT_EQ(swept.error(), bad.substr(kApps.size() + 1));
    EXPECT_TRUE(local.files.exists(good + u"\\payload\\bin\\x.exe"));
    EXPECT_TRUE(local.files.exists(bad));
    EXPECT_EQ(local.files.open_handles(), 0u);
  }
}

// The working folders are cleaned only when the run never planned (no journal on disk or in
// memory) or its journal on disk is finished.
TEST_F(StageTest, FinishRunCleansUpOnlyFinishedOrUnbegunStages) {
  using model::JournalKind;
  struct Case {
    const char* what;
    std::optional<std::string> file;
    std::optional<model::Journal> in_memory;
    bool cleaned;
  };
  const Case cases[] = {
      {"refused before planning", std::nullopt, std::nullopt, true},
      {"no file but marks in memory", std::nullopt,
       journal_of(JournalKind::apply, {MarkKind::planned}), false},
      {"finished",
       text_of(journal_of(JournalKind::apply, {MarkKind::planned, MarkKind::rolled_back})),
       std::nullopt, true},
      {"unfinished", text_of(journal_of(JournalKind::apply, {MarkKind::committed})), std::nullopt,
       false},
      {"corrupt", "[]", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeSystem local;
    local.files.add_directories(kRoot);
    local.files.add_directories(kStage + u"\\rollback\\a");
    local.files.add_file(kStage + u"\\rollback\\a\\old.exe", "old");
    local.files.add_directory(kStage + u"\\trash");
    local.files.add_file(kStage + u"\\zelvor-service-install.exe", "me");
    local.files.add_file(kStage + u"\\diag.txt", "unavailable");
    if (c.file) {
      local.files.add_directory(kStage + u"\\journal");
      local.files.add_file(journal_file_path(kStage), *c.file);
    }
    RunContext run = context;
    run.journal = c.in_memory;
    sys::System system = local.system();
    const auto record = model::DiagnosticsRecord::start(model::Command::apply, kTxid,
                                                        model::InstallOutcome::rolled_back);
    // finish_run hands back the record it was given.
    EXPECT_EQ(finish_run(system, record, run, std::nullopt, true), record);
    EXPECT_EQ(local.files.exists(kStage + u"\\rollback"), !c.cleaned);
    EXPECT_EQ(local.files.exists(kStage + u"\\trash"), !c.cleaned);
    // The journal folder goes with the cleanup and only exists when a file was put there.
    EXPECT_EQ(local.files.exists(kStage + u"\\journal"), c.file && !c.cleaned);
    // The installer copy and diag.txt are never part of the cleanup.
    EXPECT_TRUE(local.files.exists(kStage + u"\\zelvor-service-install.exe"));
    EXPECT_TRUE(local.files.exists(kStage + u"\\diag.txt"));
    EXPECT_EQ(local.files.open_handles(), 0u);
  }
}

// A failure to delete one entry stops the cleanup, so later folders such as trash stay.
TEST_F(StageTest, CleanupStopsAtAnEntryLeftInPlaceAndSchedulesHeldFolders) {
  fake.files.add_directories(kStage + u"\\payload");
  fake.files.add_file(kStage + u"\\payload\\stuck.exe", "x");
  fake.files.fail(FsOp::set_disposition, kStage + u"\\payload\\stuck.exe",
                  sys::kErrorInvalidParameter);
  fake.files.add_directories(kStage + u"\\trash");
  sys::System system = fake.system();
  finish_run(system, {}, context, std::nullopt, true);
  EXPECT_TRUE(fake.files.exists(kStage + u"\\payload\\stuck.exe"));
  EXPECT_TRUE(fake.files.exists(kStage + u"\\trash"));

  // A working folder that cannot be deleted now is scheduled for the restart: one held by
  // another process, or one that is not empty yet (something was put in it after its entries were
  // deleted). Any other failure of its delete stops the cleanup.
  struct Case {
    const char* what;
    std::uint32_t delete_error;
    bool scheduled;
  };
  const Case cases[] = {
      {"held", sys::kErrorSharingViolation, true},
      {"not empty", sys::kErrorDirNotEmpty, true},
      {"invalid parameter", sys::kErrorInvalidParameter, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeSystem local;
    local.files.add_directories(kStage + u"\\payload");
    local.files.add_file(kStage + u"\\payload\\x.exe", "x");
    local.files.add_directory(kStage + u"\\trash");
    // The payload folder's own delete fails after its file was removed.
    local.files.fail(FsOp::set_disposition, kStage + u"\\payload", c.delete_error);
    sys::System local_system = local.system();
    finish_run(local_system, {}, context, std::nullopt, true);
    EXPECT_FALSE(local.files.exists(kStage + u"\\payload\\x.exe"));
    if (c.scheduled) {
      // A scheduled move with no target is a delete at restart; only then does the cleanup go on
      // to trash.
      ASSERT_EQ(local.files.scheduled_moves().size(), 1u);
      EXPECT_EQ(local.files.scheduled_moves()[0].from, kStage + u"\\payload");
      EXPECT_FALSE(local.files.scheduled_moves()[0].to);
    } else {
      EXPECT_TRUE(local.files.scheduled_moves().empty());
    }
    EXPECT_EQ(local.files.exists(kStage + u"\\trash"), !c.scheduled);
    EXPECT_EQ(local.files.open_handles(), 0u);
  }
}

// Another process puts an entry in place of a folder after its checks, just before the open that
// deletes it: an older stage folder replaced by another folder (the sweep compares the id it
// remembered), a working folder replaced by a file or a link (the cleanup checks the kind). The
// entry put there is left alone, and a link's target too.
TEST_F(StageTest, AnEntryPutInPlaceOfAFolderJustBeforeItsDeleteIsLeftAlone) {
  using Plant = std::function<fs::FileId(fake::FakeFileSystem&, const sys::Path&)>;
  struct Case {
    const char* what;
    bool sweep;  // else the cleanup at the end of the run
    Plant plant;
  };
  const Case cases[] = {
      {"older stage replaced by a folder", true,
       [](fake::FakeFileSystem& files, const sys::Path& at) { return files.add_directory(at); }},
      {"working folder replaced by a file", false,
       [](fake::FakeFileSystem& files, const sys::Path& at) { return files.add_file(at, "x"); }},
      {"working folder replaced by a folder link", false,
       [](fake::FakeFileSystem& files, const sys::Path& at) {
         return files.add_symlink(at, kRoot, true);
       }},
      {"working folder replaced by a junction", false,
       [](fake::FakeFileSystem& files, const sys::Path& at) {
         return files.add_junction(at, kRoot);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeSystem local;
    local.files.add_directories(kRoot);
    local.files.add_file(kRoot + u"\\kept.txt", "kept");
    stage_with_journal(local.files, kStage, std::nullopt);
    stage_with_journal(local.files, kOlder, std::nullopt);
    const sys::Path folder = c.sweep ? kOlder : kStage + u"\\payload";
    fake::HookedFileSystem hooked(local.files);
    std::optional<fs::FileId> planted;
    hooked.before_open = [&](const sys::Path& path, std::uint32_t access) {
      // Only the first open of the folder for delete plus read-attributes triggers the swap.
      if (planted || path != folder || access != (sys::kDelete | sys::kFileReadAttributes)) return;
      // The original folder is moved aside, so the delete can only reach what is planted.
      ASSERT_TRUE(local.files.move_file(folder, folder + u"-aside", 0));
      planted = c.plant(local.files, folder);
    };
    const sys::System plain = local.system();
    // Same system as the fake's, but with file opens routed through the hook.
    sys::System system{hooked,
                       plain.clock,
                       plain.program,
                       plain.services,
                       plain.service_verifier,
                       plain.registry,
                       plain.restart_manager,
                       plain.processes,
                       plain.children};
    if (c.sweep) {
      EXPECT_TRUE(sweep_old_stages(system, context));
    } else {
      finish_run(system, {}, context, std::nullopt, true);
    }
    EXPECT_TRUE(planted);
    const auto left = local.files.entry(folder);
    // What remains at the path is exactly the planted entry, compared by file id.
    EXPECT_EQ(left ? std::optional(left->id) : std::nullopt, planted);
    // A link or junction aimed at the root was not followed: the root's file is intact.
    EXPECT_EQ(local.files.contents(kRoot + u"\\kept.txt"), "kept");
    EXPECT_TRUE(local.files.scheduled_moves().empty());
    EXPECT_EQ(local.files.open_handles(), 0u);
  }
}

// A held file is retried for 1 s by the sweep and 30 s by the cleanup, and neither call fails
// because of it.
TEST_F(StageTest, AHeldFileIsRetriedForOneSecondBySweepAndThirtyByCleanup) {
  stage_with_journal(fake.files, kOlder, std::nullopt);
  auto older_held = fake.files.hold(kOlder + u"\\payload\\bin\\x.exe");
  sys::System system = fake.system();
  auto start = fake.clock.now();
  ASSERT_TRUE(sweep_old_stages(system, context));
  EXPECT_EQ(fake.clock.now() - start, std::chrono::seconds(1));

  fake.files.add_directories(kStage + u"\\payload");
  fake.files.add_file(kStage + u"\\payload\\held.exe", "x");
  auto own_held = fake.files.hold(kStage + u"\\payload\\held.exe");
  start = fake.clock.now();
  finish_run(system, {}, context, std::nullopt, true);
  EXPECT_EQ(fake.clock.now() - start, std::chrono::seconds(30));
}

// Names an archive tool or a script can leave, which the Win32 parser would reshape: a trailing
// "." or " ", and device names. Made through verbatim paths, as only those reach them.
void add_reshaped_names(fake::FakeFileSystem& files, const sys::Path& folder) {
  const sys::Path verbatim = u"\\\\?\\" + folder;
  files.add_directories(folder);
  files.add_directory(verbatim + u"\\odd. ");
  // Trailing dot, trailing space, device names with and without an extension, and one inside a
  // folder ending in ". ".
  for (const char16_t* name : {u"a.", u"b ", u"nul", u"con.txt", u"odd. \\com1"}) {
    files.add_file(verbatim + u"\\" + name, "x");
  }
}

// Both the sweep and the cleanup remove such names, leaving the stage empty with nothing scheduled
// for restart.
TEST_F(StageTest, CleanupAndSweepRetireNamesTheWin32ParserWouldReshape) {
  for (const char16_t* name : {u"payload", u"rollback", u"trash"}) {
    add_reshaped_names(fake.files, kStage + u"\\" + name);
  }
  add_reshaped_names(fake.files, kOlder + u"\\payload");
  sys::System system = fake.system();

  ASSERT_TRUE(sweep_old_stages(system, context));
  EXPECT_FALSE(fake.files.exists(kOlder));
  finish_run(system, {}, context, std::nullopt, true);
  EXPECT_TRUE(fake.files.names_in(kStage).empty());
  EXPECT_TRUE(fake.files.scheduled_moves().empty());
  EXPECT_EQ(fake.files.open_handles(), 0u);
}

// Given a diagnostics folder, finish_run writes the record as engine-<txid>-<command>.json there.
TEST_F(StageTest, FinishRunWritesTheRecordWhenGivenADiagnosticsFolder) {
  fake.files.add_directory(context.diagnostics_dir);
  sys::System system = fake.system();
  const auto record = model::DiagnosticsRecord::start(model::Command::remove, kTxid,
                                                      model::InstallOutcome::removed);
  EXPECT_EQ(finish_run(system, record, context, context.diagnostics_dir, false), record);
  const sys::Path written =
      context.diagnostics_dir + u"\\engine-0123456789abcdef0123456789abcdef-remove.json";
  EXPECT_EQ(fake.files.contents(written), model::write_record(record));
  // diag.txt in the stage exists after the run.
  EXPECT_TRUE(fake.files.contents(kStage + u"\\diag.txt").has_value());
}

// An anchor records the path, the volume serial and, when the folder exists, its file id.
TEST_F(StageTest, AnchorsPinAFolderByVolumeAndId) {
  const auto root_id = ::test_support::value_of(fs::stat_no_follow(fake.files, kRoot));
  // An existing folder gives the path, the fake volume's serial and the id from stat.
  auto anchor = anchor_of(fake.files, kRoot, true, kApps);
  ASSERT_TRUE(anchor);
  EXPECT_EQ(anchor->path, "C:\\Apps\\Zelvor");
  EXPECT_EQ(anchor->volume_serial, 0x00c0ffee00c0ffeeull);
  EXPECT_EQ(anchor->file_id, root_id.id);

  // With false, a folder that does not exist yet still gets an anchor, without a file id.
  auto before = anchor_of(fake.files, kApps + u"\\NotYet", false, kApps);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->path, "C:\\Apps\\NotYet");
  EXPECT_EQ(before->volume_serial, 0x00c0ffee00c0ffeeull);
  EXPECT_FALSE(before->file_id.has_value());

  // A lone low surrogate (0xDC00) cannot form a valid path and is refused.
  auto invalid = anchor_of(fake.files, kApps + sys::Path(1, char16_t(0xDC00)), false, kApps);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().text, "invalid path");
  // With true, a missing folder is an error carrying file-not-found.
  auto missing = anchor_of(fake.files, kApps + u"\\NotYet", true, kApps);
  ASSERT_FALSE(missing);
  EXPECT_EQ(sys::win32_code(missing.error()), sys::kErrorFileNotFound);
}

}  // namespace
}  // namespace txn::engine
