#pragma once
// Starting the core: its command, its bare environment, and the start itself in a kill-on-close
// job of its own when per-core jobs are wanted.

#include <windows.h>

#include <string>

#include "common/result.h"
#include "managed_v3/protocol/error_code.h"
#include "managed_v3/runtime/core_platform.h"

namespace managed_v3::runtime::win {

struct CoreCommand {
  std::wstring executable;
  std::wstring command_line;
  std::wstring current_directory;
  // A block of NUL-terminated entries ended by one more NUL; empty until core_environment.
  std::wstring environment;
};

// The executable with "-d", the generation folder, "-f" and the configuration path, started in
// the generation folder.
CoreCommand core_command(const std::wstring& executable, const std::wstring& folder,
                         const std::wstring& config_path);

// Sets the command's environment to exactly SystemRoot and WINDIR, both the system's Windows
// folder; core_failed when that folder cannot be read or is not a usable absolute path.
common::Result<void, ErrorCode> core_environment(CoreCommand& command);

// Starts the command with no window, null standard handles and nothing inherited but those.
// With per_core_job the process is assigned to a new kill-on-close job right after its start; a
// failed assignment still gives the child, with the job outcome core_failed. core_failed when
// nothing was started.
common::Result<SpawnedCore, ErrorCode> spawn_contained(bool per_core_job,
                                                       const CoreCommand& command);

namespace detail {
using CreateProcessFunction = decltype(&::CreateProcessW);
// spawn_contained with the system's process creation supplied, so that tests can see its
// arguments: Wine gives a child its standard handles without inheritance, so the inherit flag shows
// nowhere else.
common::Result<SpawnedCore, ErrorCode> spawn_contained_with(CreateProcessFunction create,
                                                            bool per_core_job,
                                                            const CoreCommand& command);
}  // namespace detail

}  // namespace managed_v3::runtime::win
