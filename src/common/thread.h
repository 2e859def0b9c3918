#pragma once

// Detached threads: every thread the system starts is detached and unnamed.

#include <functional>

namespace tovra {

// Starts `body` on a new detached thread with the default stack. A thread
// that cannot be started stops the process with "failed to spawn thread".
void spawn_detached(std::function<void()> body);

} // namespace tovra
