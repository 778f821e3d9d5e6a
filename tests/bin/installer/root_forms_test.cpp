// One install root typed four ways ("C:\Apps\Zelvor", with one or two trailing separators, and
// in the verbatim form) is one root: every command, run through the installer's entry over the
// fakes, ends alike for each form, with the same root, service, registry, journal and records.
// So is the root typed in other letters, for the recovery of a run that typed it otherwise.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "tests/bin/installer/entry_machine.h"
#include "txn/engine/canonical_root.h"
#include "txn/engine/run_context.h"
#include "txn/sys/win32_error.h"

#if defined(ZELVOR_CRASH_POINTS)

namespace install::test {
namespace {

const Path kForms[] = {
    ts::kRoot,
    ts::kRoot + u"\\",
    ts::kRoot + u"\\\\",
    u"\\\\?\\" + ts::kRoot,
};

// What a run leaves behind that a user or a later run could tell apart.
struct Outcome {
  int exit_code = -1;
  ts::World world;
  std::optional<std::string> journal;
  std::map<Path, std::string> records;
  bool operator==(const Outcome&) const = default;
};

struct Scenario {
  const char* name;
  std::function<void(EntryMachine&)> arrange;
  std::function<int(EntryMachine&, const Path& root)> act;
  int exit_code;
};

TEST(RootForms, EveryCommandEndsAlikeForEveryFormOfTheRoot) {
  const auto update = [](EntryMachine& m) {
    ts::make_stage(m.fake);
    ts::install_old(m.fake);
  };
  const Scenario scenarios[] = {
      {"first install", [](EntryMachine& m) { ts::make_stage(m.fake); },
       [](EntryMachine& m, const Path& root) { return m.apply(root); }, 0},
      {"update", update, [](EntryMachine& m, const Path& root) { return m.apply(root); }, 0},
      {"removal", [](EntryMachine& m) { m.install(); },
       [](EntryMachine& m, const Path& root) { return m.remove(root); }, 30},
      {"recovery of an update cut once fenced",
       [&](EntryMachine& m) {
         update(m);
         m.cut_at("mark:fenced", [&] { return m.apply(); });
       },
       [](EntryMachine& m, const Path& root) { return m.recover(root); }, 10},
      {"recovery of a removal cut after the service's deletion",
       [](EntryMachine& m) {
         m.install();
         m.cut_at("mark:service_deleted", [&] { return m.remove(); });
       },
       [](EntryMachine& m, const Path& root) { return m.recover(root); }, 30},
      {"repair", [](EntryMachine& m) { m.install(); },
       [](EntryMachine& m, const Path& root) { return m.repair(root); }, 0},
  };
  for (const Scenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    std::optional<Outcome> first;
    for (const Path& root : kForms) {
      SCOPED_TRACE(std::string(root.begin(), root.end()));
      EntryMachine m;
      scenario.arrange(m);
      Outcome outcome;
      outcome.exit_code = scenario.act(m, root);
      outcome.world = ts::world_of(m.fake, false);
      outcome.journal = m.journal_text();
      outcome.records = m.records();
      EXPECT_EQ(outcome.exit_code, scenario.exit_code);
      EXPECT_TRUE(m.released());
      if (!first) {
        first = outcome;
        continue;
      }
      EXPECT_TRUE(outcome.world == first->world);
      EXPECT_EQ(outcome.journal, first->journal);
      EXPECT_EQ(outcome.records, first->records);
    }
  }
}

// The root typed with its letters in another case is one folder to Windows, and so one install:
// a recovery ends as it would have in the letters of the run it recovers, whichever typed which.
// The service stands configured and stopped, so the rollback proves it by its configuration.
TEST(RootForms, ARecoveryEndsAlikeInWhateverLettersEitherRunTypedTheRoot) {
  // The root's own name and the drive letter: names above the root must match the stage's as typed.
  const Path other = u"c:\\Apps\\ZELVOR";
  struct Scenario {
    const char* name;
    bool update;
  };
  const Scenario scenarios[] = {
      {"a first install cut once its service was configured", false},
      {"an update cut once its service was configured", true},
  };
  struct Letters {
    Path cut;
    Path recovery;
  };
  const Letters letters[] = {{ts::kRoot, ts::kRoot}, {ts::kRoot, other}, {other, ts::kRoot}};
  for (const Scenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    std::optional<ts::World> first;
    for (const Letters& typed : letters) {
      SCOPED_TRACE(std::string(typed.cut.begin(), typed.cut.end()) + " then " +
                   std::string(typed.recovery.begin(), typed.recovery.end()));
      EntryMachine m;
      ts::make_stage(m.fake);
      if (scenario.update) ts::install_old(m.fake);
      m.cut_at("configure:service_configured", [&] { return m.apply(typed.cut); });
      EXPECT_EQ(m.recover(typed.recovery), 10);
      EXPECT_TRUE(m.released());
      const ts::World world = ts::world_of(m.fake, false);
      if (scenario.update) {
        // The configuration and run state recorded before the update, put back.
        ASSERT_TRUE(world.service);
        EXPECT_EQ(world.service->config, ts::old_config());
        EXPECT_EQ(world.service->state, txn::scm::ServiceRunState::running);
      } else {
        EXPECT_FALSE(world.service);
        EXPECT_FALSE(world.root_exists);
      }
      if (!first) {
        first = world;
        continue;
      }
      EXPECT_TRUE(world == *first);
    }
  }
}

}  // namespace
}  // namespace install::test

#endif  // ZELVOR_CRASH_POINTS

namespace txn::engine {
namespace {

TEST(CanonicalRoot, OneFormForEveryWayOfTypingTheRoot) {
  fake::FakeFileSystem files;
  files.set_current_directory(u"C:\\Apps");
  struct Case {
    sys::Path typed;
    sys::Path canonical;
  };
  const Case cases[] = {
      {u"C:\\Apps\\Zelvor", u"C:\\Apps\\Zelvor"},
      {u"C:\\Apps\\Zelvor\\", u"C:\\Apps\\Zelvor"},
      {u"C:\\Apps\\Zelvor\\\\", u"C:\\Apps\\Zelvor"},
      {u"C:/Apps//Zelvor/", u"C:\\Apps\\Zelvor"},
      {u"Zelvor\\", u"C:\\Apps\\Zelvor"},
      {u"\\\\?\\C:\\Apps\\Zelvor", u"C:\\Apps\\Zelvor"},
      {u"\\\\?\\C:\\Apps\\Zelvor\\\\", u"C:\\Apps\\Zelvor"},
      {u"\\\\?\\c:\\Apps\\Zelvor", u"C:\\Apps\\Zelvor"},
      {u"\\\\?\\UNC\\srv\\share\\Zelvor\\", u"\\\\srv\\share\\Zelvor"},
      {u"\\\\srv\\share\\Zelvor\\", u"\\\\srv\\share\\Zelvor"},
      // Names the parser would read otherwise keep the only form that reaches them.
      {u"\\\\?\\C:\\Apps\\..\\Zelvor", u"\\\\?\\C:\\Apps\\..\\Zelvor"},
      {u"\\\\?\\C:\\Apps\\.\\Zelvor\\", u"\\\\?\\C:\\Apps\\.\\Zelvor"},
      {u"\\\\?\\C:\\Apps\\\\Zelvor", u"\\\\?\\C:\\Apps\\\\Zelvor"},
      {u"\\\\?\\C:\\Apps/Zelvor", u"\\\\?\\C:\\Apps/Zelvor"},
      {u"\\\\?\\Volume{0}\\Zelvor\\", u"\\\\?\\Volume{0}\\Zelvor"},
      // A volume's root keeps its separator (and is refused later: it has no parent).
      {u"C:\\", u"C:\\"},
      {u"C:\\\\", u"C:\\"},
      {u"\\\\?\\C:\\", u"C:\\"},
      {u"\\\\srv\\share\\", u"\\\\srv\\share\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.typed.begin(), c.typed.end()));
    auto absolute = make_absolute(files, c.typed);
    ASSERT_TRUE(absolute);
    EXPECT_EQ(canonical_root(files, *absolute), c.canonical);
  }

  // A plain form that GetFullPathNameW refuses is no proof: the root stays verbatim.
  files.fail(fake::FsOp::full_path, u"C:\\Apps\\Odd", sys::kErrorInvalidName);
  EXPECT_EQ(canonical_root(files, u"\\\\?\\C:\\Apps\\Odd\\"), u"\\\\?\\C:\\Apps\\Odd");
}

}  // namespace
}  // namespace txn::engine
