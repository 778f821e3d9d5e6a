#pragma once
// How a child run ended: the child exited with its code, the time limit passed and its job was
// ended, or the run failed with a Windows error. What an outcome means is the caller's to decide.

#include <cstdint>

namespace txn::children {

struct ChildOutcome {
  enum class Kind : std::uint8_t { exited, timed_out, failed };
  Kind kind = Kind::failed;
  // exited: the exit code; failed: the Windows error; timed_out: 0.
  std::uint32_t code = 0;

  static ChildOutcome exited(std::uint32_t exit_code) { return {Kind::exited, exit_code}; }
  static ChildOutcome timed_out() { return {Kind::timed_out, 0}; }
  static ChildOutcome failed(std::uint32_t error) { return {Kind::failed, error}; }
  bool operator==(const ChildOutcome&) const = default;
};

}  // namespace txn::children
