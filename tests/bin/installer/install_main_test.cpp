/*
 * Runs install::main over a FakeSystem with a Commands table whose four entries only record what
 * they were asked and return a record built from the fixture's `outcome`. The tests can then see
 * what the entry parses, checks and refuses before any command runs. Early refusals are checked by
 * comparing the whole JSON record against early(). The last tests pass installed_commands()
 * instead, so the same fixture also shows the real commands running from the stage. The fixture
 * starts with the root, its resources folder, the stage and the diagnostics folder present, and
 * the executable inside the stage.
 */
#include "bin/installer/install_main.h"

#include <gtest/gtest.h>

#include <vector>

#include "bin/installer/command_line.h"
#include "tests/txn/fake/crash_points.h"
#include "tests/txn/fake/fake_system.h"
#include "txn/model/journal.h"
#include "txn/plan/transaction_mutex.h"
#include "txn/sys/win32_error.h"

namespace install {
namespace {

using txn::fake::FsOp;
using txn::model::Command;
using txn::model::InstallOutcome;
using txn::sys::Path;

constexpr const char16_t* kRoot = u"C:\\Apps\\Zelvor";
// The stage's name is ".Zelvor-upgrade-" followed by 32 lower-case hex digits; a case below shows
// that upper-case digits are refused. The installed tests name their records by these 32 digits.
constexpr const char16_t* kStage = u"C:\\Apps\\.Zelvor-upgrade-0123456789abcdef0123456789abcdef";
// Lies in the root's parent, beside the root, which is where the entry writes its records once the
// root is known.
constexpr const char16_t* kDiag = u"C:\\Apps\\Zelvor-Install-Diagnostics";
// The same name the entry locks, so owns_mutex and hold_mutex_elsewhere act on the installer's own
// mutex.
const Path kMutex(txn::plan::kTransactionMutexName);

// What the command functions were asked to do.
struct Call {
  Command command = Command::apply;
  Path root;
  Path exe_dir;
  bool purge = false;
  // Read while the command runs, so a true value proves that the command was dispatched under the
  // mutex.
  bool mutex_held = false;
};

class InstallMainTest : public ::testing::Test {
 protected:
  InstallMainTest() {
    files.add_directories(kRoot);
    files.add_directories(u"C:\\Apps\\Zelvor\\resources");
    files.add_directories(kStage);
    files.add_directories(kDiag);
    // Sets the executable inside the stage; the dispatch test expects exe_dir to equal kStage.
    fake.program.set_module_file_name(Path(kStage) + u"\\zelvor-service-install.exe");
    // Captures `this`, so `outcome` is read at call time; a test that changes it before run()
    // changes what the command returns, and from that the exit code.
    const auto done = [this](Command command, const Path& root, const Path& exe_dir, bool purge) {
      calls.push_back({command, root, exe_dir, purge, fake.program.owns_mutex(kMutex)});
      return DiagnosticsRecord::start(command, "none", outcome);
    };
    commands.apply = [done](txn::sys::System&, const Path& r, const Path& e) {
      return done(Command::apply, r, e, false);
    };
    commands.recover = [done](txn::sys::System&, const Path& r, const Path& e) {
      return done(Command::recover, r, e, false);
    };
    commands.remove = [done](txn::sys::System&, const Path& r, const Path& e, bool p) {
      return done(Command::remove, r, e, p);
    };
    // Repair receives only the root, so its Call records an empty exe_dir.
    commands.repair = [done](txn::sys::System&, const Path& r) {
      return done(Command::repair, r, Path(), false);
    };
  }

  int run(std::vector<Path> arguments) { return install::main(system, arguments, commands); }

  // The early refusal's record in a diagnostics folder.
  std::optional<std::string> record(const char* command, const Path& folder = kDiag) const {
    // Widens the ASCII command name character by character into a Path, giving
    // "engine-none-<command>.json".
    return files.contents(folder + u"\\engine-none-" + Path(command, command + strlen(command)) +
                          u".json");
  }

  // The exact record of a refusal made before any transaction: txid "none", phase "scan", holders
  // not queried and every list empty. Tests compare it whole, so any change in field order or
  // spacing fails them.
  static std::string early(const char* command, const char* outcome, int code, const char* reason) {
    return std::string("{\"format\":1,\"engine_version\":\"3.0.3\",\"command\":\"") + command +
           "\",\"txid\":\"none\",\"outcome\":\"" + outcome +
           "\",\"exit_code\":" + std::to_string(code) +
           ",\"primary\":{\"phase\":\"scan\",\"reason\":\"" + reason +
           "\",\"win32\":null,\"rel\":null},\"recovery_error\":null,"
           "\"holders\":{\"status\":\"not_queried\",\"win32\":null,\"processes\":[]},"
           "\"maintenance\":[],\"reboot_pending\":[]}";
  }

  txn::fake::FakeSystem fake;
  txn::fake::FakeFileSystem& files = fake.files;
  // Must stay declared after `fake`, because members are initialized in declaration order and this
  // one calls fake.system().
  txn::sys::System system = fake.system();
  Commands commands;
  InstallOutcome outcome = InstallOutcome::committed;
  std::vector<Call> calls;
};

// Options are matched exactly and case-sensitively, in the fixed order command then "--root" then
// path. The purge flag is accepted only after --remove, and only once. A root that is empty or
// looks like an option is refused.
TEST_F(InstallMainTest, CommandLineShapes) {
  const Path purge = u"--purge-session-vault";
  // Ends in an unpaired high surrogate, so this argument is not valid UTF-16.
  const Path bad_utf16 = Path(u"--apply") + char16_t(0xD800);
  struct Case {
    std::vector<Path> arguments;
    std::optional<Command> dispatched;  // none: refused as invalid arguments
    bool purge = false;
  };
  const Case cases[] = {
      {{u"--apply", u"--root", kRoot}, Command::apply},
      {{u"--recover", u"--root", kRoot}, Command::recover},
      {{u"--remove", u"--root", kRoot}, Command::remove},
      {{u"--remove", u"--root", kRoot, purge}, Command::remove, true},
      {{u"--apply", u"--root", kRoot, purge}, std::nullopt},
      {{u"--recover", u"--root", kRoot, purge}, std::nullopt},
      {{u"--repair", u"--root", kRoot, purge}, std::nullopt},
      {{u"--APPLY", u"--root", kRoot}, std::nullopt},
      {{u"--apply", u"--Root", kRoot}, std::nullopt},
      {{u"--apply", u"--roots", kRoot}, std::nullopt},
      {{u"--apply", kRoot, u"--root"}, std::nullopt},
      {{u"--root", kRoot, u"--apply"}, std::nullopt},
      {{u"--remove", u"--root", kRoot, purge, purge}, std::nullopt},
      {{u"--remove", u"--root", kRoot, u"--purge-session-Vault"}, std::nullopt},
      {{u"--apply", u"--root"}, std::nullopt},
      {{u"--apply"}, std::nullopt},
      {{}, std::nullopt},
      {{u"--apply", u"--root", u""}, std::nullopt},
      {{u"--apply", u"--root", u"--recover"}, std::nullopt},
      {{bad_utf16, u"--root", kRoot}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments.size()) + " arguments, first " +
                 (c.arguments.empty() ? "" : testing::PrintToString(c.arguments[0].size())));
    calls.clear();
    const int code = run(c.arguments);
    if (c.dispatched) {
      EXPECT_EQ(code, 0);
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].command, *c.dispatched);
      EXPECT_EQ(calls[0].purge, c.purge);
      EXPECT_EQ(calls[0].root, kRoot);
      EXPECT_EQ(calls[0].exe_dir, kStage);
      EXPECT_TRUE(calls[0].mutex_held);
    } else {
      // Every refusal exits with 11 and calls no command; the record is still written under the
      // name "apply", as the comment below says.
      EXPECT_EQ(code, 11);
      EXPECT_TRUE(calls.empty());
      // Whatever was given, the record names the command apply.
      EXPECT_EQ(record("apply"), early("apply", "refused", 11, "invalid_arguments"));
    }
  }
  // Both the refused and the dispatched runs must close every handle they opened.
  EXPECT_EQ(fake.program.open_handles(), 0u);
  EXPECT_EQ(files.open_handles(), 0u);
}

// The root begins with "--", but because it holds an unpaired low surrogate it is taken as a path
// and not as an option. ".\Zelvor" is resolved against the current directory C:\Apps, which gives
// kRoot.
TEST_F(InstallMainTest, ARootThatIsNotTextSkipsTheDashTestAndARelativeRootIsMadeAbsolute) {
  files.set_current_directory(u"C:\\Apps");
  const Path odd = Path(u"--") + char16_t(0xDC00) + u"x";
  files.add_directory(u"C:\\Apps\\" + odd);
  ASSERT_EQ(run({u"--apply", u"--root", odd}), 0);
  EXPECT_EQ(calls.at(0).root, u"C:\\Apps\\" + odd);
  ASSERT_EQ(run({u"--recover", u"--root", u".\\Zelvor"}), 0);
  EXPECT_EQ(calls.at(1).root, kRoot);
}

// Each case builds its own FakeSystem, so the failures a case prepares cannot reach the next case.
// The fixture's recording commands are reused, to prove that none of them is called.
TEST_F(InstallMainTest, RefusalsBeforeTheCommand) {
  struct Case {
    const char* name;
    std::vector<Path> arguments;
    void (*prepare)(txn::fake::FakeSystem&);
    int code;
    const char* command;
    const char* outcome;
  };
  const auto none = [](txn::fake::FakeSystem&) {};
  const Case cases[] = {
      {"root cannot be made absolute",
       {u"--recover", u"--root", u"Zelvor"},
       [](txn::fake::FakeSystem& f) { f.files.fail(FsOp::full_path, u"Zelvor", 206); },
       11,
       "recover",
       "refused"},
      {"mutex held by another installer",
       {u"--apply", u"--root", kRoot},
       [](txn::fake::FakeSystem& f) { f.program.hold_mutex_elsewhere(kMutex); },
       12,
       "apply",
       "busy"},
      // The mutex comes before the location: a second installer is busy wherever it runs from.
      {"mutex held by another installer, run from the root's resources folder",
       {u"--apply", u"--root", kRoot},
       [](txn::fake::FakeSystem& f) {
         // Busy wins over the location check: this executable path would be refused on its own,
         // yet the expected result is 12 with "busy".
         f.program.hold_mutex_elsewhere(kMutex);
         f.program.set_module_file_name(u"C:\\Apps\\Zelvor\\resources\\zelvor-service-install.exe");
       },
       12,
       "apply",
       "busy"},
      {"mutex cannot be created",
       {u"--remove", u"--root", kRoot},
       [](txn::fake::FakeSystem& f) { f.program.fail_create_mutex(5); },
       11,
       "remove",
       "refused"},
      {"mutex cannot be waited on",
       {u"--remove", u"--root", kRoot},
       [](txn::fake::FakeSystem& f) { f.program.fail_wait_mutex(6); },
       11,
       "remove",
       "refused"},
      {"executable path cannot be read",
       {u"--apply", u"--root", kRoot},
       [](txn::fake::FakeSystem& f) { f.program.fail_module_file_name(122); },
       11,
       "apply",
       "refused"},
      {"executable path cannot be made absolute",
       {u"--apply", u"--root", kRoot},
       [](txn::fake::FakeSystem& f) {
         f.files.fail(FsOp::full_path, Path(kStage) + u"\\zelvor-service-install.exe", 206);
       },
       11,
       "apply",
       "refused"},
      {"repair run from a stage folder",
       {u"--repair", u"--root", kRoot},
       none,
       11,
       "repair",
       "refused"},
      {"apply run from the root's resources folder",
       {u"--apply", u"--root", kRoot},
       [](txn::fake::FakeSystem& f) {
         f.program.set_module_file_name(u"C:\\Apps\\Zelvor\\resources\\zelvor-service-install.exe");
       },
       11,
       "apply",
       "refused"},
      {"stage folder beside another parent",
       {u"--apply", u"--root", u"C:\\Other\\Zelvor"},
       [](txn::fake::FakeSystem& f) {
         // The stage's parent is C:\Apps while the root's parent is C:\Other, so the run is
         // refused. The record goes to C:\Other, beside the root.
         f.files.add_directories(u"C:\\Other\\Zelvor-Install-Diagnostics");
       },
       11,
       "apply",
       "refused"},
      {"stage name with upper-case digits",
       {u"--recover", u"--root", kRoot},
       [](txn::fake::FakeSystem& f) {
         f.program.set_module_file_name(
             u"C:\\Apps\\.Zelvor-upgrade-0123456789ABCDEF0123456789abcdef\\x.exe");
       },
       11,
       "recover",
       "refused"},
      {"root at the top of a drive",
       {u"--apply", u"--root", u"C:\\"},
       [](txn::fake::FakeSystem& f) {
         f.program.set_module_file_name(
             u"C:\\.Zelvor-upgrade-0123456789abcdef0123456789abcdef\\x.exe");
         f.files.add_directories(u"C:\\Zelvor-Install-Diagnostics");
       },
       11,
       "apply",
       "refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    txn::fake::FakeSystem local;
    local.files.add_directories(kRoot);
    local.files.add_directories(kStage);
    local.files.add_directories(kDiag);
    local.files.set_current_directory(u"C:\\Apps");
    local.program.set_module_file_name(Path(kStage) + u"\\zelvor-service-install.exe");
    c.prepare(local);
    txn::sys::System s = local.system();
    calls.clear();
    EXPECT_EQ(install::main(s, c.arguments, commands), c.code);
    EXPECT_TRUE(calls.empty());
    // The expected reason comes from the case's name: names starting with "mutex" expect
    // mutex_failed, and every other case expects stage_invalid. A new case's name therefore
    // chooses its expectation.
    const std::string expected_reason =
        std::string(c.name).starts_with("mutex") ? "mutex_failed" : "stage_invalid";
    const std::string expected = early(c.command, c.outcome, c.code, expected_reason.c_str());
    // The record lies beside the root when the root is known, and two levels above the
    // executable before that; no pointer file is written anywhere.
    std::optional<std::string> found;
    // Checks only that one of the three candidate folders holds the expected text; a later match
    // overwrites an earlier one.
    for (const Path& folder : {Path(kDiag), Path(u"C:\\Other\\Zelvor-Install-Diagnostics"),
                               Path(u"C:\\Zelvor-Install-Diagnostics")}) {
      if (auto text =
              local.files.contents(folder + u"\\engine-none-" +
                                   Path(c.command, c.command + strlen(c.command)) + u".json")) {
        found = text;
      }
    }
    EXPECT_EQ(found, expected);
    // An early refusal leaves no diag.txt pointer in the stage, unlike the recovery in the last
    // test.
    EXPECT_FALSE(local.files.exists(Path(kStage) + u"\\diag.txt"));
    EXPECT_EQ(local.files.open_handles(), 0u);
  }
}

// Without a valid root, C:\Tools\bin\zelvor-service-install.exe puts its record two levels up, in
// C:\Tools\Zelvor-Install-Diagnostics, and nothing goes into kDiag.
TEST_F(InstallMainTest, WithoutARootTheRecordGoesTwoLevelsAboveTheExecutable) {
  files.add_directories(u"C:\\Tools\\Zelvor-Install-Diagnostics");
  fake.program.set_module_file_name(u"C:\\Tools\\bin\\zelvor-service-install.exe");
  EXPECT_EQ(run({u"--apply"}), 11);
  EXPECT_EQ(record("apply", u"C:\\Tools\\Zelvor-Install-Diagnostics"),
            early("apply", "refused", 11, "invalid_arguments"));
  EXPECT_FALSE(record("apply"));
  // An executable too close to the top of a drive, or one whose path cannot be read: no record.
  fake.program.set_module_file_name(u"C:\\zelvor-service-install.exe");
  EXPECT_EQ(run({u"--apply"}), 11);
  fake.program.fail_module_file_name(5);
  EXPECT_EQ(run({u"--apply"}), 11);
}

TEST_F(InstallMainTest, EveryRunEndsWithItsCodeWhateverHappensToTheRecord) {
  // A diagnostics folder owned by another account gets no record, yet the exit code is still 11.
  files.set_owner(kDiag, txn::sys::Owner::other);
  EXPECT_EQ(run({u"--apply", u"--root"}), 11);
  EXPECT_FALSE(record("apply"));
  files.set_owner(kDiag, txn::sys::Owner::administrators);
  // Here the record's final move fails, and the busy refusal still exits with 12.
  files.fail(FsOp::move_file, u"", 5);
  fake.program.hold_mutex_elsewhere(kMutex);
  EXPECT_EQ(run({u"--apply", u"--root", kRoot}), 12);
  EXPECT_FALSE(record("apply"));
}

TEST_F(InstallMainTest, ASecondInstallerEndsAtOnceWithoutWaitingForTheMutex) {
  fake.program.hold_mutex_elsewhere(kMutex);
  EXPECT_EQ(run({u"--apply", u"--root", kRoot}), 12);
  // Exactly one wait on the mutex, with a timeout of 0, so a held mutex is reported at once.
  EXPECT_EQ(fake.program.mutex_wait_timeouts(), std::vector<std::uint32_t>{0});
  EXPECT_TRUE(calls.empty());
}

TEST_F(InstallMainTest, EarlyRefusalsWriteThroughATemporaryOfTheirOwn) {
  fake.program.set_process_id(31337);
  fake.program.hold_mutex_elsewhere(kMutex);
  files.clear_calls();
  EXPECT_EQ(run({u"--apply", u"--root", kRoot}), 12);
  const auto& calls_made = files.calls();
  const auto move =
      std::find_if(calls_made.begin(), calls_made.end(),
                   [](const txn::fake::FsCall& c) { return c.op == FsOp::move_file; });
  ASSERT_NE(move, calls_made.end());
  EXPECT_EQ(move->path, u"\\\\?\\" + Path(kDiag) + u"\\engine-none-apply.json.31337.tmp");
  EXPECT_EQ(record("apply"), early("apply", "busy", 12, "mutex_failed"));
}

TEST_F(InstallMainTest, RepairRunsOnlyAsTheRootsOwnCopy) {
  // Passes even though the drive letter is in lower case; the next run, with "Resources", does
  // not.
  fake.program.set_module_file_name(u"c:\\Apps\\Zelvor\\resources\\zelvor-service-install.exe");
  outcome = InstallOutcome::repaired;
  EXPECT_EQ(run({u"--repair", u"--root", kRoot}), 0);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].command, Command::repair);
  EXPECT_TRUE(calls[0].mutex_held);
  // Names compare case-sensitively.
  fake.program.set_module_file_name(u"C:\\Apps\\Zelvor\\Resources\\zelvor-service-install.exe");
  EXPECT_EQ(run({u"--repair", u"--root", kRoot}), 11);
  // Still 1: the refused repair reached no command.
  EXPECT_EQ(calls.size(), 1u);
}

TEST_F(InstallMainTest, TheCommandsRecordDecidesTheExitCode) {
  // The exit code follows the outcome in the command's record, whatever the command was: 10, 5 and
  // 31 here, all from --remove.
  const std::pair<InstallOutcome, int> table[] = {
      {InstallOutcome::rolled_back, 10},
      {InstallOutcome::committed_finalize_pending, 5},
      {InstallOutcome::removed_reboot_pending, 31},
  };
  for (const auto& [result, code] : table) {
    outcome = result;
    EXPECT_EQ(run({u"--remove", u"--root", kRoot}), code);
  }
  // An installer that died holding the mutex left it abandoned: the next one takes it.
  fake.program.abandon_mutex(kMutex);
  outcome = InstallOutcome::committed;
  EXPECT_EQ(run({u"--apply", u"--root", kRoot}), 0);
  EXPECT_TRUE(calls.back().mutex_held);
  EXPECT_FALSE(fake.program.owns_mutex(kMutex));
}

#if defined(ZELVOR_CRASH_POINTS)
TEST_F(InstallMainTest, ACrashRightAfterTheMutexLeavesNothingBehind) {
  // Stops the run as soon as the mutex is taken: no command has run and no record has been
  // written.
  txn::fake::ArmedCrashPoint armed("mutex_acquired");
  EXPECT_THROW(run({u"--apply", u"--root", kRoot}), txn::fake::CrashedAt);
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(files.names_in(kDiag).empty());
}
#endif

// The real apply copies the stage's payload into the root. Its record is named by the stage's 32
// digits, not "none", and has no primary error.
TEST_F(InstallMainTest, TheApplyOfThisBuildInstallsThePayload) {
  files.add_directories(Path(kStage) + u"\\payload\\resources");
  files.add_file(Path(kStage) + u"\\payload\\resources\\zelvor-service.exe", "service");
  files.add_file(Path(kStage) + u"\\payload\\uninstall.exe", "uninstall");
  EXPECT_EQ(
      install::main(system, std::vector<Path>{u"--apply", u"--root", kRoot}, installed_commands()),
      0);
  EXPECT_EQ(files.contents(Path(kRoot) + u"\\resources\\zelvor-service.exe"), "service");
  const auto text =
      files.contents(Path(kDiag) + u"\\engine-0123456789abcdef0123456789abcdef-apply.json");
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"outcome\":\"committed\",\"exit_code\":0,\"primary\":null"),
            std::string::npos);
  EXPECT_EQ(files.open_handles(), 0u);
}

TEST_F(InstallMainTest, CommandsOfThisBuildRunOrAreRefusedWithTheirRecord) {
  const Commands installed = installed_commands();
  // Recover from a stage without a journal: nothing to recover, its record and the pointer left.
  EXPECT_EQ(install::main(system, std::vector<Path>{u"--recover", u"--root", kRoot}, installed),
            15);
  const auto recovered =
      files.contents(Path(kDiag) + u"\\engine-0123456789abcdef0123456789abcdef-recover.json");
  ASSERT_TRUE(recovered);
  EXPECT_NE(recovered->find("\"txid\":\"0123456789abcdef0123456789abcdef\",\"outcome\":"
                            "\"nothing_to_recover\",\"exit_code\":15,\"primary\":null"),
            std::string::npos);
  EXPECT_EQ(files.contents(Path(kStage) + u"\\diag.txt"),
            "C:\\Apps\\Zelvor-Install-Diagnostics\\engine-0123456789abcdef0123456789abcdef-"
            "recover.json\n");

  // Repair and removal run: the service is created and verified, then the install is removed.
  fake.program.set_module_file_name(u"C:\\Apps\\Zelvor\\resources\\zelvor-service-install.exe");
  EXPECT_EQ(install::main(system, std::vector<Path>{u"--repair", u"--root", kRoot}, installed), 0);
  ASSERT_TRUE(record("repair"));
  EXPECT_NE(record("repair")->find("\"outcome\":\"repaired\""), std::string::npos);
  fake.program.set_module_file_name(Path(kStage) + u"\\zelvor-service-install.exe");
  // A removal that ends with outcome "removed" exits with 30 and leaves no root behind.
  EXPECT_EQ(install::main(system, std::vector<Path>{u"--remove", u"--root", kRoot}, installed), 30);
  const auto removed =
      files.contents(Path(kDiag) + u"\\engine-0123456789abcdef0123456789abcdef-remove.json");
  ASSERT_TRUE(removed);
  EXPECT_NE(removed->find("\"outcome\":\"removed\""), std::string::npos);
  EXPECT_FALSE(files.exists(kRoot));
  EXPECT_EQ(files.open_handles(), 0u);
  EXPECT_EQ(fake.program.open_handles(), 0u);
}

}  // namespace
}  // namespace install
