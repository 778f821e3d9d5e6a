#pragma once
// Whether the running installer is the copy in its run's stage folder: the program's path
// (GetModuleFileNameW) and "<stage>\zelvor-service-install.exe", both as text with invalid UTF-16
// replaced, have the same length and are equal once ASCII A-Z are folded. A staged command runs
// only from its own stage folder.

#include <string_view>

#include "common/io_error.h"
#include "txn/sys/file_system.h"
#include "txn/sys/program.h"

namespace txn::engine {

inline constexpr std::u16string_view kInstallerFileName = u"zelvor-service-install.exe";

// Success, "engine location mismatch" (kind other), or the error of reading the program's path.
common::IoResult<void> check_engine_location(sys::Program& program, const sys::Path& stage);

}  // namespace txn::engine
