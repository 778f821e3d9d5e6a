/*
 * Starts the body on a std::thread and detaches it, turning a failure to create the thread into
 * false.
 */
#include "common/detached_thread.h"

#include <system_error>
#include <thread>

namespace common {

bool start_detached(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

}  // namespace common
