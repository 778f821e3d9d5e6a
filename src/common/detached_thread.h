#pragma once
// Starting a thread that nobody joins. On Windows the thread is the system's own: the MinGW
// pthread library behind std::thread loses track of detached threads while others start and end
// (a thread then never runs, or its routine is called with a null argument and crashes), which a
// busy machine shows within a few hundred threads.

#include <functional>

namespace common {

// Runs `body` on a new thread that is never joined; returns at once. False when no thread could
// be created, and `body` is then dropped unrun: the caller must handle that. An exception that
// escapes `body` ends the program through std::terminate.
[[nodiscard]] bool start_detached(std::function<void()> body);

}  // namespace common
