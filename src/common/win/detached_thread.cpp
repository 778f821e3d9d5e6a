#include "common/detached_thread.h"

#include <windows.h>

#include <exception>
#include <functional>
#include <memory>

namespace common {
namespace {

DWORD WINAPI run_body(LPVOID parameter) {
  const std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(parameter));
  try {
    (*body)();
  } catch (...) {
    // Nothing may unwind out of a system thread's routine into the system's exception filter:
    // end the program as std::thread does for such an exception.
    std::terminate();
  }
  return 0;
}

}  // namespace

bool start_detached(std::function<void()> body) {
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  HANDLE thread = ::CreateThread(nullptr, 0, run_body, owned.get(), 0, nullptr);
  if (thread == nullptr) return false;
  // The thread owns its work from here on; its handle is not needed to let it run.
  owned.release();
  ::CloseHandle(thread);
  return true;
}

}  // namespace common
