#pragma once
// The lifecycle log's file under the install root: opening and checking it at start-up, and the
// file operations the log's append uses.

#include <memory>
#include <string>

#include "common/io_error.h"
#include "managed_v3/private_store/lifecycle_log.h"

namespace managed_v3::private_store {

// Opens (creating when missing) "service-logs\lifecycle-v3.log" under the install root derived
// from the service executable's path, with the shared-read descriptor and every owner, DACL,
// link and reparse-point check. Any failure is an error (start-up reports it as its log stage).
common::IoResult<std::unique_ptr<LifecycleLog>> open_lifecycle_log(
    const std::wstring& executable_path);

// The system time in 100-nanosecond intervals since 1601 (GetSystemTimePreciseAsFileTime).
std::uint64_t system_file_time();

}  // namespace managed_v3::private_store
