// One install root typed four ways ("C:\Apps\Zelvor", with one or two trailing separators, and
// in the verbatim form) is one root: every command, run through the installer's entry over the
// fakes, ends alike for each form, with the same root, service, registry, journal and records.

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
