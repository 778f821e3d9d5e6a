#pragma once
// The installer's own process as its entry sees it: the executable's path, the process id and
// the machine-wide named mutex that serialises installer runs. One method per system call, like
// the file system; the Win32 implementation is win/win_program.h.

#include <cstdint>

#include "common/io_error.h"
#include "txn/sys/file_system.h"
#include "txn/sys/owned_handle.h"

namespace txn::sys {

class Program;

// A named mutex handle, owned: dropping it closes the handle.
using MutexHandle = OwnedHandle<Program>;

// WaitForSingleObject's answer for a mutex.
struct MutexWait {
  enum class Kind : std::uint8_t {
    acquired,   // WAIT_OBJECT_0
    abandoned,  // WAIT_ABANDONED: the previous owner ended without releasing it
    timeout,    // WAIT_TIMEOUT: another process holds it
    failed,     // anything else; `error` is GetLastError
  };
  Kind kind = Kind::failed;
  std::uint32_t error = 0;
};

class Program {
 public:
  virtual ~Program() = default;

  // GetModuleFileNameW(no module) into a buffer of 32,768 units: the running executable's path.
  // A path that does not fit fails with kErrorInsufficientBuffer.
  virtual common::IoResult<Path> module_file_name() = 0;
  // GetCurrentProcessId.
  virtual std::uint32_t process_id() = 0;
  // CreateMutexW(no security attributes, not initially owned, name).
  virtual common::IoResult<MutexHandle> create_mutex(const Path& name) = 0;
  // WaitForSingleObject(mutex, timeout_ms).
  virtual MutexWait wait_mutex(const MutexHandle& mutex, std::uint32_t timeout_ms) = 0;

 protected:
  friend class OwnedHandle<Program>;
  virtual void close(std::uintptr_t value) = 0;
};

}  // namespace txn::sys
