/*
 * Creates the shared task arena on first use, with at least one thread because
 * hardware_concurrency may answer 0.
 */
#include "core/parallel.h"

#include <thread>

namespace tarvilo {

tbb::task_arena& process_arena() {
  static tbb::task_arena arena(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
  return arena;
}

}  // namespace tarvilo
