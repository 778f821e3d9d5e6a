// Child runs without a process: the quoting of the command line, the environment block, the
// time-out in milliseconds, the wait with the job ended at the limit (and the bounded wait after
// it), and the maintenance run from the program's own folder.

#include <gtest/gtest.h>

#include <deque>

#include "tests/txn/fake/fake_child_runner.h"
#include "txn/children/child_wait.h"
#include "txn/children/command_line.h"
#include "txn/children/run_in_program_dir.h"
#include "txn/sys/win32_error.h"

namespace txn::children {
namespace {

using namespace std::chrono_literals;
using sys::WaitResult;

TEST(QuoteArgument, QuotesOnlyWhatTheCommandLineWouldSplitOrDrop) {
  struct Case {
    std::u16string text;
    std::u16string quoted;
  };
  const Case cases[] = {
      {u"--restore-system-proxy", u"--restore-system-proxy"},
      {u"C:\\Program Files\\Zelvor\\zelvor-client.exe",
       u"\"C:\\Program Files\\Zelvor\\zelvor-client.exe\""},
      {u"a\\\"b", u"\"a\\\\\\\"b\""},
      {u"with space\\", u"\"with space\\\\\""},
      {u"", u"\"\""},
      {u"tab\there", u"\"tab\there\""},
      // Backslashes not before a quote stay single.
      {u"C:\\a b\\c", u"\"C:\\a b\\c\""},
      // Line feed and vertical tab do not split an argument.
      {u"line\nfeed\v", u"line\nfeed\v"},
  };
  for (const Case& c : cases) {
    auto quoted = quote_argument(c.text);
    ASSERT_TRUE(quoted);
    EXPECT_EQ(*quoted, c.quoted);
  }
  auto nul = quote_argument(std::u16string(u"a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error(), sys::kErrorInvalidParameter);
}

TEST(CommandLine, ProgramThenEachArgumentAfterOneSpace) {
  const std::u16string arguments[] = {u"--purge-session-vault", u"", u"x y"};
  auto line = command_line(u"C:\\Z\\zelvor-client.exe", arguments);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, u"C:\\Z\\zelvor-client.exe --purge-session-vault \"\" \"x y\"");

  const std::u16string bad[] = {u"ok", std::u16string(u"\0", 1)};
  auto refused = command_line(u"C:\\Z\\zelvor-client.exe", bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), sys::kErrorInvalidParameter);
}

TEST(EnvironmentBlock, HoldsOnlyTheSystemRoot) {
  EXPECT_EQ(environment_block(u"C:\\Windows"), std::u16string(u"SystemRoot=C:\\Windows\0\0", 23));
}

TEST(WaitMilliseconds, RoundsDownAndStopsBelowInfinite) {
  EXPECT_EQ(wait_milliseconds(60s), 60000u);
  EXPECT_EQ(wait_milliseconds(1500us), 1u);
  EXPECT_EQ(wait_milliseconds(999us), 0u);
  EXPECT_EQ(wait_milliseconds(-5ms), 0u);
  // The cap is one below INFINITE (0xFFFFFFFF): a bounded wait never becomes an endless one.
  EXPECT_EQ(wait_milliseconds(std::chrono::milliseconds(0xFFFFFFFDu)), 0xFFFFFFFDu);
  EXPECT_EQ(wait_milliseconds(std::chrono::milliseconds(0xFFFFFFFEu)), 0xFFFFFFFEu);
  EXPECT_EQ(wait_milliseconds(std::chrono::milliseconds(0xFFFFFFFFu)), 0xFFFFFFFEu);
  EXPECT_EQ(wait_milliseconds(std::chrono::hours(24 * 50)), 0xFFFFFFFEu);
  EXPECT_EQ(wait_milliseconds(std::chrono::nanoseconds::max()), 0xFFFFFFFEu);
}

// A started child whose answers are scripted; every call is logged.
class ScriptedChild final : public StartedChild {
 public:
  WaitResult wait(std::uint32_t milliseconds) override {
    calls.push_back("wait " + std::to_string(milliseconds));
    const WaitResult next = waits.front();
    waits.pop_front();
    return next;
  }
  common::Result<std::uint32_t, std::uint32_t> exit_code() override {
    calls.push_back("exit_code");
    if (exit_error) return common::fail(*exit_error);
    return std::uint32_t{7};
  }
  std::uint32_t terminate_job(std::uint32_t code) override {
    calls.push_back("terminate " + std::to_string(code));
    return terminate_error;
  }

  std::deque<WaitResult> waits;
  std::optional<std::uint32_t> exit_error;
  std::uint32_t terminate_error = 0;
  std::vector<std::string> calls;
};

TEST(AwaitChild, EachWayARunEnds) {
  struct Case {
    const char* name;
    std::deque<WaitResult> waits;
    std::optional<std::uint32_t> exit_error;
    std::uint32_t terminate_error;
    ChildOutcome outcome;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"exits",
       {WaitResult::signalled()},
       {},
       0,
       ChildOutcome::exited(7),
       {"wait 2500", "exit_code"}},
      {"exit code unreadable",
       {WaitResult::signalled()},
       6u,
       0,
       ChildOutcome::failed(6),
       {"wait 2500", "exit_code"}},
      {"wait fails", {WaitResult::failed(6)}, {}, 0, ChildOutcome::failed(6), {"wait 2500"}},
      {"ended at the limit",
       {WaitResult::timed_out(), WaitResult::signalled()},
       {},
       0,
       ChildOutcome::timed_out(),
       {"wait 2500", "terminate 1", "wait 5000"}},
      // The wait after the job was ended is bounded too: a child that does not end in time is
      // still reported as timed out, and closing the job ends it.
      {"still running after the job ended",
       {WaitResult::timed_out(), WaitResult::timed_out()},
       {},
       0,
       ChildOutcome::timed_out(),
       {"wait 2500", "terminate 1", "wait 5000"}},
      {"job not terminated",
       {WaitResult::timed_out()},
       {},
       5,
       ChildOutcome::failed(5),
       {"wait 2500", "terminate 1"}},
      {"final wait fails",
       {WaitResult::timed_out(), WaitResult::failed(6)},
       {},
       0,
       ChildOutcome::failed(6),
       {"wait 2500", "terminate 1", "wait 5000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedChild child;
    child.waits = c.waits;
    child.exit_error = c.exit_error;
    child.terminate_error = c.terminate_error;
    EXPECT_EQ(await_child(child, 2500ms), c.outcome);
    EXPECT_EQ(child.calls, c.calls);
  }
}

TEST(RunInProgramDir, RunsFromTheProgramsFolderWithinSixtySeconds) {
  fake::FakeClock clock;
  fake::FakeChildRunner runner(clock);
  const std::u16string argument[] = {u"--restore-system-proxy"};
  EXPECT_EQ(run_in_program_dir(runner, u"C:\\Apps\\Zelvor\\zelvor-client.exe", argument),
            ChildOutcome::exited(0));
  EXPECT_EQ(run_in_program_dir(runner, u"zelvor-client.exe", argument), ChildOutcome::exited(0));
  ASSERT_EQ(runner.runs.size(), 2u);
  EXPECT_EQ(runner.runs[0].working_folder, u"C:\\Apps\\Zelvor");
  EXPECT_EQ(runner.runs[0].arguments, std::vector<std::u16string>{u"--restore-system-proxy"});
  EXPECT_EQ(runner.runs[0].timeout, 60s);
  EXPECT_EQ(runner.runs[1].working_folder, u".");
}

}  // namespace
}  // namespace txn::children
