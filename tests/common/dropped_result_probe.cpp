// Must not compile: it drops the answer of a thread start (see tests/common/CMakeLists.txt).
#include "common/detached_thread.h"

void drops_a_failed_start() {
  common::start_detached([] {});
}
