#include "imaging/production_gate.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

namespace tarvilo {

namespace {

struct Gate {
  std::mutex m;
  std::condition_variable cv;
  size_t free = production_slots();
  std::atomic<size_t> busy{0};
  std::atomic<size_t> peak{0};
};

// glibc raises its mmap threshold to the size of the largest block freed so
// far, after which photo-sized buffers come from the freeing thread's own
// arena and stay there. With hundreds of pool threads taking turns at the
// gate, every thread that ever produced would keep a photo's worth of
// memory; a fixed threshold returns such buffers to the system on free.
constexpr int kLargeBlock = 512 << 10;

Gate& gate() {
  static auto* g = [] {
    ::mallopt(M_MMAP_THRESHOLD, kLargeBlock);
    return new Gate();
  }();
  return *g;
}

thread_local int held_on_this_thread = 0;

}  // namespace

size_t production_slots() {
  static const size_t n = [] {
    const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    return cpus > 0 ? size_t(cpus) : size_t{1};
  }();
  return n;
}

ProductionSlot::ProductionSlot() : outer_(held_on_this_thread++ == 0) {
  if (!outer_) return;
  Gate& g = gate();
  {
    std::unique_lock lock(g.m);
    g.cv.wait(lock, [&] { return g.free > 0; });
    --g.free;
  }
  const size_t now = g.busy.fetch_add(1) + 1;
  size_t seen = g.peak.load();
  while (now > seen && !g.peak.compare_exchange_weak(seen, now)) {
  }
}

ProductionSlot::~ProductionSlot() {
  --held_on_this_thread;
  if (!outer_) return;
  Gate& g = gate();
  g.busy.fetch_sub(1);
  {
    std::lock_guard lock(g.m);
    ++g.free;
  }
  g.cv.notify_one();
}

size_t production_peak() { return gate().peak.load(); }
void reset_production_peak() { gate().peak.store(gate().busy.load()); }

}  // namespace tarvilo
