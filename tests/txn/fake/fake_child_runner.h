#pragma once
// A scripted child runner: every run is recorded (program, arguments, working folder, time-out)
// and answered from the script in order; once the script is used up a run exits with 0. A child
// that hangs is ended when its time-out passes, which moves the fake clock by the time-out, as a
// real run's job would end it.

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "tests/txn/fake/fake_clock.h"
#include "txn/sys/child_runner.h"

namespace txn::fake {

struct ChildScript {
  enum class Kind : std::uint8_t { exits, hangs, fails };
  Kind kind = Kind::exits;
  std::uint32_t code = 0;  // the exit code, or the Windows error of a failed run
  std::chrono::milliseconds runs_for{0};

  static ChildScript exits(std::uint32_t code) { return {Kind::exits, code, {}}; }
  static ChildScript hangs() { return {Kind::hangs, 0, {}}; }
  static ChildScript fails(std::uint32_t error) { return {Kind::fails, error, {}}; }
};

struct ChildRun {
  sys::Path program;
  std::vector<std::u16string> arguments;
  sys::Path working_folder;
  std::chrono::nanoseconds timeout{};
};

class FakeChildRunner final : public sys::ChildRunner {
 public:
  explicit FakeChildRunner(FakeClock& clock) : clock_(clock) {}

  children::ChildOutcome run(const sys::Path& program, std::span<const std::u16string> arguments,
                             const sys::Path& working_folder,
                             std::chrono::nanoseconds timeout) override;

  std::deque<ChildScript> script;
  std::vector<ChildRun> runs;

 private:
  FakeClock& clock_;
};

}  // namespace txn::fake
