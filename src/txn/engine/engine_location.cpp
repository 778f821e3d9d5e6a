/*
 * Compares the running program's path with the installer's path in the stage after converting both
 * lossily to UTF-8 and folding ASCII case; any difference fails with kind other.
 */
#include "txn/engine/engine_location.h"

#include "common/utf16.h"
#include "txn/engine/path_compare.h"
#include "txn/fs/path_components.h"

namespace txn::engine {

common::IoResult<void> check_engine_location(sys::Program& program, const sys::Path& stage) {
  auto module = program.module_file_name();
  if (!module) return common::fail(std::move(module).error());
  const std::string running = common::utf16_to_utf8_lossy(*module);
  const std::string expected =
      common::utf16_to_utf8_lossy(fs::join_path(stage, kInstallerFileName));
  if (!equal_ascii_folded(running, expected)) {
    return common::fail(common::io_error(common::IoErrorKind::other, "engine location mismatch"));
  }
  return {};
}

}  // namespace txn::engine
