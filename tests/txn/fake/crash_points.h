#pragma once
// Arming a crash point in a native test: the armed point throws CrashedAt, which nothing in the
// engine catches, so the run stops right there with everything on the fake disk as it was.
//
//   ArmedCrashPoint armed("mark:placing");
//   EXPECT_THROW(run_apply(...), CrashedAt);

#if defined(ZELVOR_CRASH_POINTS)

#include <string>
#include <string_view>

#include "txn/engine/crash_point.h"

namespace txn::fake {

struct CrashedAt {
  std::string point;
};

class ArmedCrashPoint {
 public:
  explicit ArmedCrashPoint(std::string point) {
    engine::arm_crash_point(std::move(point),
                            [](std::string_view at) { throw CrashedAt{std::string(at)}; });
  }
  ~ArmedCrashPoint() { engine::disarm_crash_points(); }
  ArmedCrashPoint(const ArmedCrashPoint&) = delete;
  ArmedCrashPoint& operator=(const ArmedCrashPoint&) = delete;
};

}  // namespace txn::fake

#endif
