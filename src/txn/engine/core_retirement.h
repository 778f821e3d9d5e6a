#pragma once
// Ending the install's proxy core before files under the root are placed or removed. Every
// running process whose image is the root's own "zelvor-mihomo.exe" is found by its snapshot
// name, proven by its image (the same file, reached through trusted folders, under the same final
// path), terminated with exit code 1 and waited for, all within one budget of 10 seconds; a
// process that only shares the name is left alone. Then neither pipe of an older install may be
// served and no process at all may run from an image below the root.
//
// Nothing persists: every handle, snapshot and proof is released on every path. A failure ends the
// operation at once; processes already ended stay ended.

#include <chrono>
#include <cstddef>
#include <string_view>

#include "common/io_error.h"
#include "txn/model/fault.h"
#include "txn/sys/file_system.h"
#include "txn/sys/system.h"

namespace txn::engine {

inline constexpr std::u16string_view kCoreExecutableName = u"zelvor-mihomo.exe";
inline constexpr std::chrono::seconds kCoreRetirementBudget{10};
inline constexpr std::size_t kMaxSnapshotEntries = 65536;
inline constexpr std::size_t kMaxCoreProcesses = 64;
inline constexpr std::string_view kEndpointPresent = "endpoint_present";
inline constexpr std::string_view kProcessUnderRoot = "process_under_root";

// Success, or: "service_identity_rejected" (permission denied) for anything that prevents proving
// or ending a core process (not elevated, an unproven core file, a failed snapshot walk, more than
// 65,536 entries or 64 cores, the budget spent, a core that does not end); "endpoint_present" or
// "process_under_root" (kind other); the Windows error of a failed residue snapshot; or the error
// of reading the core path's state. Without a core executable under the root nothing is ended and
// no elevation is needed.
common::IoResult<void> retire_core_processes(sys::System& system, const sys::Path& root);

// The apply's quiesce fault for such an error: phase quiesce, the error's Windows code, reason
// process_under_root or endpoint_present for exactly those texts and core_retire_failed for
// anything else.
model::EngineFault quiesce_fault(const common::IoError& error);

}  // namespace txn::engine
