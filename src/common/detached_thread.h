#pragma once
// Starting a thread that nobody joins. On Windows the thread is the system's own: the MinGW
// pthread library behind std::thread mixes up its records of detached threads that start and
// end at the same moment (a thread then never runs, or runs another's work with a null
// argument), which a busy machine shows within a few hundred threads.

#include <functional>

namespace common {

// Runs `body` on a new thread that is never joined; returns at once. False when no thread could
// be created, and `body` is then dropped unrun. `body` must not throw.
bool start_detached(std::function<void()> body);

}  // namespace common
