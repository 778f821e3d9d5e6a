#pragma once
// A reference to a running core's process, kept by the runtime so that a stop can end the core at
// once. The launch supplies it (a duplicated process handle on Windows); tests fake it.

#include <cstdint>

namespace managed_v3::runtime {

class CoreTerminator {
 public:
  virtual ~CoreTerminator() = default;
  // Ends the process with exit_code; a process that has ended already is left alone. Failures are
  // not reported: whoever reaps the core learns how it ended.
  virtual void terminate(std::uint32_t exit_code) = 0;
};

}  // namespace managed_v3::runtime
