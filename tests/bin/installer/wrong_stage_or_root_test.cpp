// An administrator's slips after a run was cut, through the installer's entry over the fakes: a
// removal started from the stage whose own journal is unfinished, and "--recover" given another
// root than its journal's. Each is refused before anything is written, so that the recovery with
// the right root still ends the transaction.

#include <gtest/gtest.h>

#include <string>

#include "tests/bin/installer/entry_machine.h"

#if defined(ZELVOR_CRASH_POINTS)

namespace install::test {
namespace {

using txn::model::MarkKind;

const Path kSibling = u"C:\\Apps\\Zelvor-typo";
const Path kRecords = ts::kDiagnostics + u"\\engine-" + ts::wide(ts::kTxid);

// What a refusal must leave as it was: the root, the service and the registry, the stage's
// journal and backups, and the stage's other folders.
struct Untouched {
  explicit Untouched(EntryMachine& m)
      : world(ts::world_of(m.fake)),
        stage(m.stage_state()),
        stage_names(m.fake.files.names_in(ts::kStage)) {}
  ts::World world;
  std::map<Path, std::string> stage;
  std::vector<Path> stage_names;
};

void expect_untouched(EntryMachine& m, const Untouched& before) {
  EXPECT_TRUE(ts::world_of(m.fake) == before.world);
  EXPECT_EQ(m.stage_state(), before.stage);
  auto names = m.fake.files.names_in(ts::kStage);
  // The run's record is pointed to from the stage; nothing else there changes.
  std::erase(names, Path(u"diag.txt"));
  auto expected = before.stage_names;
  std::erase(expected, Path(u"diag.txt"));
  EXPECT_EQ(names, expected);
}

TEST(WrongStage, ARemovalFromAStageWithAnUnfinishedApplyIsRefusedUntouched) {
  EntryMachine m;
  ts::make_stage(m.fake);
  ts::install_old(m.fake);
  const ts::World old_install = ts::world_of(m.fake, false);
  // Every file placed, each replaced one's only copy in "rollback".
  m.cut_at("place:all_placed", [&] { return m.apply(); });
  ASSERT_TRUE(m.journal());
  ASSERT_FALSE(m.stage_state().empty());
  const Untouched before(m);

  EXPECT_EQ(m.remove(), 20);
  expect_untouched(m, before);
  EXPECT_TRUE(m.released());
  const auto record = m.fake.files.contents(kRecords + u"-remove.json");
  ASSERT_TRUE(record);
  EXPECT_NE(record->find("\"outcome\":\"recovery_pending\",\"exit_code\":20,\"primary\":{"
                         "\"phase\":\"scan\",\"reason\":\"foreign_unfinished_journal\",\"win32\":"
                         "null,\"rel\":\".Zelvor-upgrade-" +
                         ts::kTxid + "\"}"),
            std::string::npos)
      << *record;

  // The backups are still there for the recovery to put back.
  EXPECT_EQ(m.recover(), 10);
  EXPECT_TRUE(ts::world_of(m.fake, false) == old_install);
}

TEST(WrongRoot, ARecoveryGivenAnotherRootIsRefusedAndTheRightOneStillEndsIt) {
  struct Case {
    const char* name;
    bool removal;
    Path wrong_root;
    int right_exit_code;
  };
  const Case cases[] = {
      // A sibling that does not exist, as a typo makes it.
      {"an update cut once fenced", false, kSibling, 10},
      {"a removal cut after the service's deletion", true, kSibling, 30},
      // Another existing folder beside the stage.
      {"an update cut once fenced, another folder", false, ts::kDiagnostics, 10},
      {"a removal cut after the service's deletion, another folder", true, ts::kDiagnostics, 30},
  };
  // The machine after a removal that was never cut.
  EntryMachine clean;
  clean.install();
  ASSERT_EQ(clean.remove(), 30);
  const ts::World removed = ts::world_of(clean.fake, false);
  ASSERT_FALSE(removed.root_exists);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EntryMachine m;
    ts::World before_transaction;
    if (c.removal) {
      m.install();
      before_transaction = ts::world_of(m.fake, false);
      m.cut_at("mark:service_deleted", [&] { return m.remove(); });
    } else {
      ts::make_stage(m.fake);
      ts::install_old(m.fake);
      before_transaction = ts::world_of(m.fake, false);
      m.cut_at("mark:fenced", [&] { return m.apply(); });
    }
    const auto cut = m.journal_text();
    ASSERT_TRUE(cut);
    const Untouched before(m);
    const auto registry = m.fake.registry.stored();

    EXPECT_EQ(m.recover(c.wrong_root), 11);
    expect_untouched(m, before);
    EXPECT_EQ(m.journal_text(), cut);
    EXPECT_EQ(m.fake.registry.stored(), registry);
    EXPECT_FALSE(m.fake.files.exists(kSibling));
    EXPECT_TRUE(m.released());
    const auto record = m.fake.files.contents(kRecords + u"-recover.json");
    ASSERT_TRUE(record);
    EXPECT_NE(record->find("\"outcome\":\"refused\",\"exit_code\":11,\"primary\":{\"phase\":"
                           "\"scan\",\"reason\":\"root_mismatch\",\"win32\":null,\"rel\":null}"),
              std::string::npos)
        << *record;

    EXPECT_EQ(m.recover(), c.right_exit_code);
    EXPECT_TRUE(ts::world_of(m.fake, false) == (c.removal ? removed : before_transaction));
    EXPECT_EQ(m.recover(), 15);
  }
}

}  // namespace
}  // namespace install::test

#endif  // ZELVOR_CRASH_POINTS
