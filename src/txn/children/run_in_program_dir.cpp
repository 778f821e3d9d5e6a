/*
 * Runs a program from its own folder under the fixed maintenance limit, through the ChildRunner
 * passed in.
 */
#include "txn/children/run_in_program_dir.h"

#include "txn/fs/path_components.h"

namespace txn::children {

sys::Path program_folder(const sys::Path& program) {
  auto folder = fs::parent_path(program);
  // A bare file name such as "setup.exe" has an empty or absent parent, so "." is used instead.
  if (!folder || folder->empty()) return u".";
  return *folder;
}

ChildOutcome run_in_program_dir(sys::ChildRunner& runner, const sys::Path& program,
                                std::span<const std::u16string> arguments) {
  return runner.run(program, arguments, program_folder(program), kMaintenanceLimit);
}

}  // namespace txn::children
