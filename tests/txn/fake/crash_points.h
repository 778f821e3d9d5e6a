#pragma once
// Arming a crash point in a native test: the armed point throws CrashedAt, which nothing in the
// engine catches, so the run stops right there with everything on the fake disk as it was. A
// point inside a loop can be armed for a later pass; RecordedCrashPoints lists every point a run
// passes, in order, without stopping it.
//
//   ArmedCrashPoint armed("mark:placing");
//   EXPECT_THROW(run_apply(...), CrashedAt);
//   ArmedCrashPoint third("place:moved_into_place", 3);

#if defined(ZELVOR_CRASH_POINTS)

#include <string>
#include <string_view>
#include <vector>

#include "txn/engine/crash_point.h"

namespace txn::fake {

struct CrashedAt {
  std::string point;
};

class ArmedCrashPoint {
 public:
  // Ends the run at the pass-th time it reaches the point (counting from 1).
  explicit ArmedCrashPoint(std::string point, int pass = 1) {
    engine::arm_crash_point(std::move(point), [left = pass](std::string_view at) mutable {
      if (--left == 0) throw CrashedAt{std::string(at)};
    });
  }
  ~ArmedCrashPoint() { engine::disarm_crash_points(); }
  ArmedCrashPoint(const ArmedCrashPoint&) = delete;
  ArmedCrashPoint& operator=(const ArmedCrashPoint&) = delete;
};

class RecordedCrashPoints {
 public:
  RecordedCrashPoints() {
    engine::arm_every_crash_point([this](std::string_view at) { points.emplace_back(at); });
  }
  ~RecordedCrashPoints() { engine::disarm_crash_points(); }
  RecordedCrashPoints(const RecordedCrashPoints&) = delete;
  RecordedCrashPoints& operator=(const RecordedCrashPoints&) = delete;

  std::vector<std::string> points;
};

}  // namespace txn::fake

#endif
