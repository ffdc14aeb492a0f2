// A counting gate that bounds how many image productions (thumbnails,
// display previews, decodes) run at once. Task commands run on the blocking
// pool, which grows to hundreds of threads when the window asks for many
// thumbnails together; each production holds a whole photo and its decoded
// pixels, so without the gate memory grows with the number of requests
// while the work itself can go no faster than the cores allow.
#pragma once
#include <cstddef>
#include <functional>

namespace tarvilo {

// The gate's width: the number of online CPUs (at least 1).
size_t production_slots();

// Holds one slot of the gate for its lifetime, waiting for one when all are
// taken. Nested holders on one thread share the outer slot, so a production
// that asks for another (a thumbnail of a RAW file's preview) never waits on
// itself. Take it only where no other lock will be waited for while it is
// held (inside the per-path production lock, around the work), so that
// every holder can always finish.
class ProductionSlot {
 public:
  ProductionSlot();
  ~ProductionSlot();
  ProductionSlot(const ProductionSlot&) = delete;
  ProductionSlot& operator=(const ProductionSlot&) = delete;

 private:
  bool outer_;
};

// The most productions that held slots at the same time since the last
// reset (for tests and benchmarks).
size_t production_peak();
void reset_production_peak();

}  // namespace tarvilo
