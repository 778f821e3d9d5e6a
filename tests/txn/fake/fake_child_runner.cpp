/*
 * Records each run before answering it, so failed and timed-out runs are listed too, then answers
 * from the front of the script, falling back to a clean exit with code 0 once the script is empty.
 */
#include "tests/txn/fake/fake_child_runner.h"

namespace txn::fake {

children::ChildOutcome FakeChildRunner::run(const sys::Path& program,
                                            std::span<const std::u16string> arguments,
                                            const sys::Path& working_folder,
                                            std::chrono::nanoseconds timeout) {
  runs.push_back({program, {arguments.begin(), arguments.end()}, working_folder, timeout});
  ChildScript next = ChildScript::exits(0);
  if (!script.empty()) {
    next = script.front();
    script.pop_front();
  }
  switch (next.kind) {
    case ChildScript::Kind::exits:
      // An exit counts only when it ends strictly before the time-out: runs_for of 5 s against a 5
      // s time-out falls through to the time-out below.
      if (next.runs_for < timeout) {
        clock_.advance(next.runs_for);
        return children::ChildOutcome::exited(next.code);
      }
      break;
    case ChildScript::Kind::hangs:
      break;
    case ChildScript::Kind::fails:
      return children::ChildOutcome::failed(next.code);
  }
  clock_.advance(timeout);
  return children::ChildOutcome::timed_out();
}

}  // namespace txn::fake
