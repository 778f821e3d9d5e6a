#pragma once
// The installer's maintenance run of another program of the install (the desktop client during a
// removal): the program in its own folder, with the fixed time limit of 60 seconds.

#include <chrono>
#include <span>
#include <string>

#include "txn/children/child_outcome.h"
#include "txn/sys/child_runner.h"

namespace txn::children {

inline constexpr std::chrono::seconds kMaintenanceLimit{60};

// The program's folder, or "." when its path names none.
sys::Path program_folder(const sys::Path& program);

// The child runner's run of the program from its own folder with a limit of 60 seconds.
ChildOutcome run_in_program_dir(sys::ChildRunner& runner, const sys::Path& program,
                                std::span<const std::u16string> arguments);

}  // namespace txn::children
