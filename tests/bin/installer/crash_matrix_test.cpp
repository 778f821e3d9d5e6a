// The crash matrix over the fakes: whatever instant an apply or a removal is cut at, "--recover"
// brings the machine to the state before the transaction or after it, never between, and a
// second "--recover" finds nothing left to do.
//
// Each journey (a first install, an update, both with a service that never answers, an update
// whose payload cannot all be moved, a removal, one whose service deletion stays pending, one
// that is abandoned) is run once cleanly through the installer's entry, recording every crash
// point it passes; that gives the states before and after it and the rows. Each row cuts a fresh
// run at one pass of one point (no cleanup, as a power cut), then runs "--recover" twice. What a
// user would lose is compared: every entry under the root (kind and bytes), the service's
// configuration and run state, and the registry; with the exit codes and the marks each recovery
// appends, as the journal's kind and marks at the cut call for.
//
// A recovery can be cut as well: for a chosen set of cuts, one per road a recovery takes, the first
// recovery is cut at every point it passes and followed by two more.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bin/installer/install_main.h"
#include "tests/txn/engine/apply_test_support.h"
#include "tests/txn/fake/crash_points.h"
#include "tests/txn/fake/fake_system.h"
#include "txn/engine/journal_file.h"
#include "txn/model/journal_json.h"
#include "txn/scm/service_query.h"
#include "txn/sys/win32_error.h"

#if defined(ZELVOR_CRASH_POINTS)

namespace install {
namespace {

namespace fake = txn::fake;
namespace model = txn::model;
namespace sys = txn::sys;
namespace ts = txn::test_support;
using model::JournalKind;
using model::JournalMark;
using model::MarkKind;

const std::u16string kService = u"zelvor_service";

// What a user would lose: the entries under the root with their kind and bytes, the service as
// configured and running or not, and the registry (the install's entries and pending renames).
using World = ts::World;

// One machine: the fakes, a service that writes into the root when it is started and verified
// (its log, its store, a file in a folder the apply made), and the system handed to the entry.
struct Machine {
  Machine() : verifier(fake.service_verifier, [this] { ts::write_as_the_service(fake.files); }) {}

  int run(std::initializer_list<sys::Path> arguments) {
    const std::vector<sys::Path> list(arguments);
    return install::main(system, list, install::installed_commands());
  }
  int apply() { return run({u"--apply", u"--root", ts::kRoot}); }
  int remove() { return run({u"--remove", u"--root", ts::kRoot, u"--purge-session-vault"}); }
  int recover() { return run({u"--recover", u"--root", ts::kRoot}); }

  World world() { return ts::world_of(fake, false); }

  std::optional<model::Journal> journal() {
    auto text = fake.files.contents(txn::engine::journal_file_path(ts::kStage));
    if (!text) return std::nullopt;
    auto journal = model::read_journal(*text);
    if (!journal) return std::nullopt;
    return *journal;
  }

  bool released() {
    return fake.files.open_handles() == 0 && fake.services.open_handles() == 0 &&
           fake.registry.open_keys() == 0 && fake.program.open_handles() == 0;
  }

  fake::FakeSystem fake;
  ts::HookedVerifier verifier;
  sys::System system = ts::hooked_system(fake, verifier);
};

struct Journey {
  const char* name;
  bool removal;
  // The machine before the transaction, and what may go wrong during it.
  std::function<void(Machine&)> arrange;
  // What the cut itself does beyond stopping the run (the same after a clean run).
  std::function<void(Machine&)> at_cut;
  int clean_exit_code;
};

bool has(const std::vector<JournalMark>& marks, MarkKind kind) {
  return std::ranges::any_of(marks, [kind](const JournalMark& mark) { return mark.kind == kind; });
}

// What the first "--recover" must do with the journal a cut left.
struct Expected {
  int exit_code = 15;
  std::vector<MarkKind> appended;
  bool after = false;  // the state after the transaction, else the one before it
};

Expected expected_recovery(const std::optional<model::Journal>& journal, bool root_exists,
                           bool service_installed) {
  using M = MarkKind;
  if (!journal) return {};
  const auto& marks = journal->marks;
  if (journal->kind == JournalKind::apply) {
    if (has(marks, M::finalized)) return {15, {}, true};
    if (has(marks, M::rolled_back)) return {15, {}, false};
    if (has(marks, M::finalizing)) return {0, {M::finalizing, M::finalized}, true};
    // The recovery writes finalizing before it finalizes, and finalize writes it again.
    if (has(marks, M::committed)) return {0, {M::finalizing, M::finalizing, M::finalized}, true};
    // Before the commit: rolled back, unless the root the apply may have made is gone or was
    // never pinned by its id (then the journal is only closed, an empty root removed).
    const bool pinned = journal->root.file_id || has(marks, M::root_created);
    if (pinned && root_exists) return {10, {M::rolling_back, M::rolled_back}, false};
    return {15, {M::rolled_back}, false};
  }
  if (has(marks, M::finalized)) return {15, {}, true};
  if (has(marks, M::aborted)) return {15, {}, false};
  if (has(marks, M::service_deleted) || has(marks, M::service_delete_pending) ||
      !service_installed) {
    if (!root_exists) return {30, {M::finalized}, true};
    Expected rest{30, {}, true};
    if (!has(marks, M::runtime_retired)) rest.appended.push_back(M::runtime_retired);
    if (!has(marks, M::maintenance_done)) rest.appended.push_back(M::maintenance_done);
    rest.appended.insert(
        rest.appended.end(),
        {M::tree_done, M::registry_done, M::uninstall_key_deleted, M::root_done, M::finalized});
    return rest;
  }
  return {11, {M::aborted}, false};
}

std::vector<MarkKind> kinds_of(const std::vector<JournalMark>& marks) {
  std::vector<MarkKind> kinds;
  for (const JournalMark& mark : marks) kinds.push_back(mark.kind);
  return kinds;
}

// Every mark of both kinds of journal, and every point inside the stages: a journey must reach
// each of them, so that a point no journey reaches any longer is noticed.
const char* const kEveryPoint[] = {
    "mutex_acquired",
    "mark:planned",
    "mark:root_created",
    "mark:fenced",
    "mark:placing",
    "mark:configured",
    "mark:committed",
    "mark:finalizing",
    "mark:finalized",
    "mark:rolling_back",
    "mark:rolled_back",
    "mark:service_deleted",
    "mark:service_delete_pending",
    "mark:runtime_retired",
    "mark:maintenance_done",
    "mark:tree_done",
    "mark:registry_done",
    "mark:uninstall_key_deleted",
    "mark:root_done",
    "mark:aborted",
    "plan:root_made",
    "place:backup_linked",
    "place:moved_into_place",
    "place:moved_to_rollback",
    "place:folder_made",
    "place:all_placed",
    "configure:service_configured",
    "finalize:registry_written",
    "finalize:folder_pruned",
    "rollback:backup_link_dropped",
    "rollback:op_undone",
    "rollback:folder_entry_trashed",
    "rollback:before_service_restore",
    "rollback:service_restored",
    "rollback:root_removed",
    "remove:service_stopped",
    "remove:service_delete_requested",
    "remove:tree_retired",
    "remove:client_keys_removed",
    "remove:uninstall_key_deleted",
    "remove:uninstaller_deleted",
    "remove:root_deleted",
};

// Fewer rows than this means journeys stopped reaching points they used to.
constexpr std::size_t kRowFloor = 180;

void nothing(Machine&) {}
void stage(Machine& m) {
  ts::make_stage(m.fake);
}
// An earlier install, with a link where the payload has a folder: the link is retired before
// the folder is made at its name, so a rollback gives it back only by undoing newest first.
void update(Machine& m) {
  ts::make_stage(m.fake);
  ts::install_old(m.fake);
  m.fake.files.add_directories(u"C:\\Elsewhere");
  m.fake.files.add_junction(ts::kRoot + u"\\new", u"C:\\Elsewhere");
}
void never_answers(Machine& m) {
  m.fake.service_verifier.result =
      common::fail(common::io_error(common::IoErrorKind::other, "no answer"));
}
// An install made by the installer itself, with a core running from it, and the stage folder kept
// for the removal.
void installed(Machine& m) {
  ts::make_stage(m.fake);
  ASSERT_EQ(m.apply(), 0);
  m.fake.processes.add(4101, u"zelvor-mihomo.exe", ts::kRoot + u"\\zelvor-mihomo.exe");
  m.fake.services.calls.clear();
}

std::vector<Journey> journeys() {
  return {
      {"first install", false, stage, nothing, 0},
      {"update", false, update, nothing, 0},
      {"first install, the service never answers", false,
       [](Machine& m) {
         stage(m);
         never_answers(m);
       },
       nothing, 10},
      {"update, the service never answers", false,
       [](Machine& m) {
         update(m);
         never_answers(m);
       },
       nothing, 10},
      // Place stops right after the uninstaller's backup link: the rollback drops that link.
      {"update, the uninstaller cannot be moved", false,
       [](Machine& m) {
         update(m);
         m.fake.files.fail(fake::FsOp::set_rename, ts::kPayload + u"\\uninstall.exe",
                           sys::kErrorInvalidParameter);
       },
       nothing, 10},
      {"removal", true, installed, nothing, 30},
      // Another program holds the service open, so its deletion stays pending; the cut (a
      // restart) ends that program and the deletion with it.
      {"removal, the service's deletion pending", true,
       [](Machine& m) {
         installed(m);
         m.fake.services.hold_open(kService);
       },
       [](Machine& m) { m.fake.services.release(kService); }, 31},
      {"removal, the service will not stop", true,
       [](Machine& m) {
         installed(m);
         m.fake.services.fail(fake::FakeServiceControl::Call::control_stop,
                              sys::kErrorAccessDenied);
       },
       nothing, 11},
  };
}

int run_transaction(const Journey& journey, Machine& m) {
  return journey.removal ? m.remove() : m.apply();
}

TEST(CrashMatrix, EveryCutIsRecoveredToTheStateBeforeOrAfterAndOnlyOnce) {
  std::set<std::string> reached;
  std::size_t rows = 0;
  for (const Journey& journey : journeys()) {
    SCOPED_TRACE(journey.name);
    // The clean run: the states before and after, and the points it passes.
    Machine clean;
    journey.arrange(clean);
    const World before = clean.world();
    std::vector<std::string> points;
    {
      fake::RecordedCrashPoints recorded;
      ASSERT_EQ(run_transaction(journey, clean), journey.clean_exit_code);
      points = recorded.points;
    }
    journey.at_cut(clean);
    const World after = clean.world();
    ASSERT_FALSE(points.empty());

    std::map<std::string, int> passes;
    for (const std::string& point : points) {
      reached.insert(point);
      const int pass = ++passes[point];
      SCOPED_TRACE(point + " #" + std::to_string(pass));
      ++rows;

      Machine m;
      journey.arrange(m);
      {
        fake::ArmedCrashPoint armed(point, pass);
        ASSERT_THROW(run_transaction(journey, m), fake::CrashedAt);
      }
      journey.at_cut(m);
      const auto cut = m.journal();
      const Expected expected =
          expected_recovery(cut, m.fake.files.exists(ts::kRoot), m.world().service.has_value());

      // The first recovery ends the transaction one way or the other, and cleans up the stage.
      EXPECT_EQ(m.recover(), expected.exit_code);
      const World recovered = m.world();
      EXPECT_TRUE(recovered == (expected.after ? after : before))
          << (recovered == before  ? "the state before"
              : recovered == after ? "the state after"
                                   : "a state between");
      EXPECT_FALSE(m.journal().has_value());
      EXPECT_TRUE(m.released());

      // A second recovery has nothing left to do and changes nothing.
      EXPECT_EQ(m.recover(), 15);
      EXPECT_TRUE(m.world() == recovered);
      EXPECT_TRUE(m.released());

      // The marks the recovery wrote, read back from the same cut recovered again and stopped
      // right after its last mark (a finished journal goes with the stage's cleanup).
      if (!cut || expected.appended.empty()) continue;
      Machine again;
      journey.arrange(again);
      {
        fake::ArmedCrashPoint armed(point, pass);
        ASSERT_THROW(run_transaction(journey, again), fake::CrashedAt);
      }
      journey.at_cut(again);
      const MarkKind last = expected.appended.back();
      {
        fake::ArmedCrashPoint armed("mark:" + model::mark_text(last),
                                    static_cast<int>(std::ranges::count(expected.appended, last)));
        EXPECT_THROW(again.recover(), fake::CrashedAt);
      }
      std::vector<MarkKind> marks = kinds_of(cut->marks);
      marks.insert(marks.end(), expected.appended.begin(), expected.appended.end());
      const auto written = again.journal();
      ASSERT_TRUE(written.has_value());
      EXPECT_EQ(kinds_of(written->marks), marks);
    }
  }

  for (const char* point : kEveryPoint) EXPECT_TRUE(reached.contains(point)) << point;
  EXPECT_GE(rows, kRowFloor);
  RecordProperty("rows", static_cast<int>(rows));
}

// A recovery cut in turn. Each row is one cut of a clean run whose first recovery takes a road
// of its own; that recovery is run once uncut, recording the points it passes and where it ends,
// then cut at each pass of each of them and followed by two more. The install must end where the
// uncut recovery ended (the state before or after, as the row says), the next recovery answers as
// the uncut one did (15 when the cut came after the journal was closed, or after a rollback removed
// the root its apply had made: a journal whose root is gone is only closed), and the one after it
// finds nothing to do.
struct CutRecovery {
  const char* journey;
  const char* point;
  int pass;
  // What changes between the cut and the recovery (beyond the journey's own cut).
  void (*then)(Machine&);
  int answer;  // the uncut recovery's exit code
  bool after;  // it ends in the state after the transaction, else in the one before it
  // Whether each cut is a restart (the journey's own effect of a cut applies); otherwise the
  // restart comes only once the recoveries are done.
  bool restart = true;
};

// The recovery's own points, and those of the stages only a recovery reaches from these rows.
const char* const kEveryRecoveryPoint[] = {
    "recover:empty_root_removed",
    "recover:service_restored",
    "finalize:registry_written",
    "rollback:op_undone",
    "rollback:before_service_restore",
    "rollback:service_restored",
    "rollback:root_removed",
    "remove:tree_retired",
    "remove:client_keys_removed",
    "remove:uninstall_key_deleted",
    "remove:uninstaller_deleted",
    "remove:root_deleted",
    "mark:finalizing",
    "mark:finalized",
    "mark:rolling_back",
    "mark:rolled_back",
    "mark:aborted",
    "mark:service_delete_pending",
};

// Fewer rows than this means the chosen recoveries stopped passing points they used to.
constexpr std::size_t kRecoveryRowFloor = 160;

TEST(CrashMatrix, EveryCutOfARecoveryIsRecoveredToTheSameEnd) {
  const CutRecovery cuts[] = {
      // Before the commit: rolled back with nothing placed yet, and with everything placed.
      {"update", "mark:fenced", 1, nothing, 10, false},
      {"update", "place:all_placed", 1, nothing, 10, false},
      // A rollback the apply itself had begun, carried on.
      {"update, the service never answers", "rollback:op_undone", 2, nothing, 10, false},
      // After the commit: checked and finalized; or the service no longer answers, so the check
      // fails and the committed update is rolled back.
      {"update", "mark:committed", 1, nothing, 0, true},
      {"update", "mark:committed", 1, never_answers, 10, false},
      {"update", "mark:finalizing", 1, nothing, 0, true},
      // A first install: the root it made before recording its id is removed as an empty root;
      // once recorded, the rollback removes it; a committed first install that no longer answers
      // is rolled back down to no root at all.
      {"first install", "plan:root_made", 1, nothing, 15, false},
      {"first install", "mark:root_created", 1, nothing, 10, false},
      {"first install", "place:all_placed", 1, nothing, 10, false},
      {"first install", "mark:committed", 1, never_answers, 10, false},
      // A removal cut before the service was deleted is abandoned: the service is put back.
      {"removal", "remove:service_stopped", 1, nothing, 11, false},
      // Past the deletion it is carried on: all of it, or only what follows its tree stage.
      {"removal", "mark:service_deleted", 1, nothing, 30, true},
      {"removal", "remove:tree_retired", 1, nothing, 30, true},
      // Recovered before the restart that ends the deletion: the recovery marks it pending and
      // carries the removal on, waiting for that restart.
      {"removal, the service's deletion pending", "remove:service_delete_requested", 1, nothing, 31,
       true, false},
  };
  const std::vector<Journey> all = journeys();

  std::set<std::string> reached;
  std::size_t rows = 0;
  for (const CutRecovery& row : cuts) {
    const auto journey = std::ranges::find_if(
        all, [&](const Journey& j) { return j.name == std::string(row.journey); });
    ASSERT_NE(journey, all.end()) << row.journey;
    SCOPED_TRACE(std::string(row.journey) + ", cut at " + row.point + " #" +
                 std::to_string(row.pass));

    Machine clean;
    journey->arrange(clean);
    const World before = clean.world();
    ASSERT_EQ(run_transaction(*journey, clean), journey->clean_exit_code);
    journey->at_cut(clean);
    const World after = clean.world();

    const auto cut = [&](Machine& m) {
      journey->arrange(m);
      {
        fake::ArmedCrashPoint armed(row.point, row.pass);
        ASSERT_THROW(run_transaction(*journey, m), fake::CrashedAt);
      }
      if (row.restart) journey->at_cut(m);
      row.then(m);
    };
    // Where the install stands once the restart came at last.
    const auto restarted = [&](Machine& m) {
      journey->at_cut(m);
      return m.world();
    };

    // The first recovery uncut: where it ends and the points it passes.
    Machine uncut;
    cut(uncut);
    ASSERT_TRUE(uncut.journal().has_value());
    std::vector<std::string> points;
    {
      fake::RecordedCrashPoints recorded;
      ASSERT_EQ(uncut.recover(), row.answer);
      points = recorded.points;
    }
    const World end = uncut.world();
    ASSERT_FALSE(uncut.journal().has_value());
    ASSERT_TRUE(restarted(uncut) == (row.after ? after : before));

    std::map<std::string, int> passes;
    for (const std::string& point : points) {
      reached.insert(point);
      const int pass = ++passes[point];
      SCOPED_TRACE("recovery cut at " + point + " #" + std::to_string(pass));
      ++rows;

      Machine m;
      cut(m);
      {
        fake::ArmedCrashPoint armed(point, pass);
        ASSERT_THROW(m.recover(), fake::CrashedAt);
      }
      if (row.restart) journey->at_cut(m);
      const auto left = m.journal();
      ASSERT_TRUE(left.has_value());

      // A journal closed by the cut recovery has nothing left; an apply's whose root is gone (its
      // rollback removed the root it had made) is only closed.
      const bool only_closed = model::is_finished(*left) || (left->kind == JournalKind::apply &&
                                                             !m.fake.files.exists(ts::kRoot));
      EXPECT_EQ(m.recover(), only_closed ? 15 : row.answer);
      const World recovered = m.world();
      EXPECT_TRUE(recovered == end) << (recovered == before  ? "the state before"
                                        : recovered == after ? "the state after"
                                                             : "a state between");
      EXPECT_FALSE(m.journal().has_value());
      EXPECT_TRUE(m.released());

      EXPECT_EQ(m.recover(), 15);
      EXPECT_TRUE(m.world() == end);
      EXPECT_TRUE(m.released());
      EXPECT_TRUE(restarted(m) == (row.after ? after : before));
    }
  }

  for (const char* point : kEveryRecoveryPoint) EXPECT_TRUE(reached.contains(point)) << point;
  EXPECT_GE(rows, kRecoveryRowFloor);
  RecordProperty("rows", static_cast<int>(rows));
}

}  // namespace
}  // namespace install

#endif  // ZELVOR_CRASH_POINTS
