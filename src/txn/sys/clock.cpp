/*
 * Real sleep for SteadyClock, skipping sleep_for unless the duration is positive.
 */
#include "txn/sys/clock.h"

#include <thread>

namespace txn::sys {

void SteadyClock::sleep(Duration duration) {
  if (duration > Duration::zero()) std::this_thread::sleep_for(duration);
}

}  // namespace txn::sys
