// Wall-clock timing shared by the benchmark runners: one run, and the median
// of three runs each after its own preparation (a cold cache, a fresh output
// folder), so one disturbed run does not decide a comparison.
#pragma once
#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace tarvilo::bench {

inline double seconds(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

inline double median3(const std::function<void()>& prepare, const std::function<void()>& run) {
  std::vector<double> t;
  for (int i = 0; i < 3; ++i) {
    prepare();
    t.push_back(seconds(run));
  }
  std::sort(t.begin(), t.end());
  return t[1];
}

// The machine's load averages (1, 5 and 15 minutes) as /proc/loadavg gives
// them, printed beside timings taken on a shared machine.
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace tarvilo::bench
