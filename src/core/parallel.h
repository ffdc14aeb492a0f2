// Data-parallel work on oneTBB: one process-wide arena with one thread per CPU.
#pragma once
#include <cstddef>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

namespace tarvilo {

tbb::task_arena& process_arena();

// Runs f(i) for i in [0, n) on the process arena.
template <class F>
void parallel_for_index(size_t n, F&& f) {
  process_arena().execute([&] {
    tbb::parallel_for(size_t{0}, n, [&](size_t i) { f(i); });
  });
}

}  // namespace tarvilo
