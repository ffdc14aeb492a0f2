// The pool for blocking work: task commands and their file and CPU work run
// here. Grows on demand up to 512 threads; threads idle for a while retire.
#pragma once
#include <functional>

namespace tarvilo {

void spawn_blocking(std::function<void()> job);

}  // namespace tarvilo
