// Guards against work that grows faster than its input without asking the
// machine to be fast. The same operation runs on a small and on a large
// input within one run; the large one may take at most `limit` times as long.
// Each side is the best of a few runs, so a busy or sanitized build slows
// both alike and a preempted run does not count. A linear reader given an
// input k times larger takes about k times as long; a quadratic one k*k.
#pragma once

#include <algorithm>
#include <chrono>
#include <limits>

namespace tarvilo::testing {

struct Growth {
  double small_seconds = 0;
  double large_seconds = 0;
  double ratio() const { return large_seconds / std::max(small_seconds, 1e-6); }
};

template <typename F>
double best_seconds(F&& f, int runs) {
  double best = std::numeric_limits<double>::infinity();
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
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
