// Compiled only where ZELVOR_CRASH_POINTS is defined (native tests and windows-e2e).
#include "txn/engine/crash_point.h"

#if !defined(ZELVOR_CRASH_POINTS)
#error "crash points must not be built into a release"
#endif

#include <optional>

#include "txn/fs/stat.h"

namespace txn::engine {

namespace {

// Only one arming is held at a time; each arm call replaces the whole state.
struct Armed {
  std::optional<std::string> point;  // none: every point
  CrashHandler handler;
};

std::optional<Armed>& armed() {
  // A function-local static, so the state exists from the first call and is shared by every caller
  // in the process.
  static std::optional<Armed> state;
  return state;
}

}  // namespace

void arm_crash_point(std::string point, CrashHandler handler) {
  armed() = Armed{std::move(point), std::move(handler)};
}

void arm_every_crash_point(CrashHandler handler) {
  armed() = Armed{std::nullopt, std::move(handler)};
}

void disarm_crash_points() {
  armed().reset();
}

void arm_crash_point_from_file(sys::FileSystem& fs, const sys::Path& file, CrashHandler handler) {
  auto handle =
      fs.create_file(file, sys::kGenericRead, sys::kShareAll, sys::kOpenExisting, sys::kNoFollow);
  if (!handle) return;
  // At most 256 bytes are read; a missing or unreadable file leaves whatever was armed before
  // untouched.
  auto bytes = fs.read_all(*handle, 256);
  if (!bytes) return;
  std::string point(bytes->begin(), bytes->end());
  // The name is cut at the first CR or LF, so "mark:placing\r\n" arms "mark:placing"; a file whose
  // first line is empty arms nothing.
  point = point.substr(0, point.find_first_of("\r\n"));
  if (!point.empty()) arm_crash_point(std::move(point), std::move(handler));
}

void crash_point(std::string_view name) {
  const auto& state = armed();
  // The handler gets the reached name, so a handler armed for every point can tell the points
  // apart.
  if (state && (!state->point || *state->point == name)) state->handler(name);
}

}  // namespace txn::engine
