#pragma once
// WaitForSingleObject's answer for a process: it ended (signalled), the time-out passed, or the
// call failed with its last error.

#include <cstdint>

namespace txn::sys {

struct WaitResult {
  enum class Kind : std::uint8_t {
    signalled,  // WAIT_OBJECT_0
    timed_out,  // WAIT_TIMEOUT
    failed,     // anything else; `error` is GetLastError
  };
  Kind kind = Kind::failed;
  std::uint32_t error = 0;

  static WaitResult signalled() { return {Kind::signalled, 0}; }
  static WaitResult timed_out() { return {Kind::timed_out, 0}; }
  static WaitResult failed(std::uint32_t code) { return {Kind::failed, code}; }
};

}  // namespace txn::sys
