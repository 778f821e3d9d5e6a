#pragma once
// Crash points: named places in the engine (right after a journal mark is durable, and a few
// others) where a test can end the run on the spot, as a power cut would: no cleanup, no
// rollback, no record. Later runs then have to find their way from what is on disk.
//
// They exist only in builds that define ZELVOR_CRASH_POINTS (the native test build and the
// windows-e2e build); in the release build crash_point is an empty inline function and the hook
// is not in the executable (a test checks the built file).
//
// Natively a test arms a point with a handler that throws an exception of its own, which nothing
// in the engine catches. In the windows-e2e build the installer's entry arms the point named in
// the file "crash-point.txt" in its own folder (the stage folder) with a handler that ends the
// process at once.
//
// Names: "mark:<mark text>" right after that mark reached the journal on disk (for example
// "mark:placing"; "mark:root_created" without the root's id), "mutex_acquired" right after the
// transaction mutex was taken, and points inside a stage named "<stage>:<what just happened>".
// A point inside a loop is reached once per pass.
// The apply's are listed in scan_and_plan.h, place.h, configure_commit.h, finalize.h,
// roll_back.h and undo.h of this folder; a removal's are "remove:service_stopped",
// "remove:service_delete_requested", "remove:tree_retired", "remove:client_keys_removed",
// "remove:uninstall_key_deleted", "remove:uninstaller_deleted" and "remove:root_deleted"; the
// recovery's own are listed in recover_command.h.

#include <string_view>

#if defined(ZELVOR_CRASH_POINTS)
#include <functional>
#include <string>

#include "txn/sys/file_system.h"
#endif

namespace txn::engine {

#if defined(ZELVOR_CRASH_POINTS)

inline constexpr std::u16string_view kCrashPointFileName = u"crash-point.txt";

// Called at an armed point with its name. It ends the run there (it throws or ends the process),
// or returns to let the run go on (a test that counts the points a run passes).
using CrashHandler = std::function<void(std::string_view point)>;

// Arms one point; arming again replaces what was armed.
void arm_crash_point(std::string point, CrashHandler handler);
// Arms every point: the handler sees each point the run reaches, in order.
void arm_every_crash_point(CrashHandler handler);
void disarm_crash_points();

// Arms the point named by the file's first line (at most 256 bytes), when the file exists.
void arm_crash_point_from_file(sys::FileSystem& fs, const sys::Path& file, CrashHandler handler);

void crash_point(std::string_view name);

#else

inline void crash_point(std::string_view) {}

#endif

}  // namespace txn::engine
