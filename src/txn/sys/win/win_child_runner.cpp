/*
 * Forwards each call unchanged to children::run_child, so that function alone decides how the
 * child is started, timed and reported.
 */
#include "txn/sys/win/win_child_runner.h"

#include "txn/children/win/run_child.h"

namespace txn::sys {

children::ChildOutcome WinChildRunner::run(const Path& program,
                                           std::span<const std::u16string> arguments,
                                           const Path& working_folder,
                                           std::chrono::nanoseconds timeout) {
  return children::run_child(program, arguments, working_folder, timeout);
}

}  // namespace txn::sys
