// Guards against work that grows faster than its input without asking the
// machine to be fast. The same operation runs on a small and on a large
// input within one run; the large one may take at most `limit` times as long.
// A linear reader given an input k times larger takes about k times as long;
// a quadratic one k*k. Time is the process's CPU time, not the wall clock: on
// a machine with more work than cores a long run is preempted again and again
// while a short one slips between (a linear reader's wall-clock ratio reached
// 284 for a sixteenfold input). Each side is the best of a few runs.
#pragma once

#include <time.h>

#include <algorithm>
#include <limits>

namespace tarvilo::testing {

struct Growth {
  double small_seconds = 0;
  double large_seconds = 0;
  double ratio() const { return large_seconds / std::max(small_seconds, 1e-6); }
};

// CPU seconds of every thread of the process (work handed to a pool counts).
inline double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

template <typename F>
double best_seconds(F&& f, int runs) {
  double best = std::numeric_limits<double>::infinity();
  for (int i = 0; i < runs; ++i) {
    const double t0 = cpu_seconds();
    f();
    best = std::min(best, cpu_seconds() - t0);
  }
  return best;
}

// `small` and `large` run the operation on the two inputs (they may check
// their answers too).
template <typename Small, typename Large>
Growth measure_growth(Small&& small, Large&& large, int runs = 3) {
  Growth g;
  g.large_seconds = best_seconds(large, runs);
  g.small_seconds = best_seconds(small, runs);
  return g;
}

// For an input `size_factor` times larger (at least 16): a quadratic cost
// (size_factor squared) fails. A linear one passes with room to spare for
// what a busy machine does to it: the small input stays in the caches that
// the large one overflows, and other processes contending for memory slow
// the large one more (measured: up to four times per byte).
inline double linear_limit(double size_factor) { return 8.0 * size_factor; }

}  // namespace tarvilo::testing
