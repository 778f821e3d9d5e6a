#pragma once
// Running one program to its end, as the installer's portable code reaches it: the program as a
// child in a new kill-on-close job from its creation, without a window, with an environment of
// nothing but SystemRoot, from the given working folder, waited for at most the time-out (then
// its job is ended). One call, because the whole run is a chain of Win32 steps with no decision
// of the engine's own; the Win32 implementation is txn::children::run_child.

#include <chrono>
#include <span>
#include <string>

#include "txn/children/child_outcome.h"
#include "txn/sys/file_system.h"

namespace txn::sys {

class ChildRunner {
 public:
  virtual ~ChildRunner() = default;

  virtual children::ChildOutcome run(const Path& program, std::span<const std::u16string> arguments,
                                     const Path& working_folder,
                                     std::chrono::nanoseconds timeout) = 0;
};

}  // namespace txn::sys
