// The gate that bounds image productions: never more holders than slots,
// nested holders on one thread share one slot, and many thumbnail requests
// at once all finish.
#include "imaging/production_gate.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "imaging/thumbnails.h"
#include "imaging_test_util.h"

namespace tarvilo::testing {
namespace {

TEST(ProductionGate, NeverMoreHoldersThanSlotsAndNestingSharesOne) {
  const size_t slots = production_slots();
  ASSERT_GE(slots, 1u);
  std::atomic<size_t> inside{0}, most{0};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < 4 * slots + 3; ++t)
    threads.emplace_back([&] {
      const ProductionSlot outer;
      const ProductionSlot inner;  // would wait forever if it needed a slot of its own
      const size_t now = inside.fetch_add(1) + 1;
      size_t seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
      inside.fetch_sub(1);
    });
  for (auto& t : threads) t.join();
  EXPECT_LE(most.load(), slots);
  EXPECT_GE(most.load(), std::min<size_t>(slots, 2));  // the gate lets work run side by side
  EXPECT_EQ(inside.load(), 0u);
}

class GatedThumbnails : public ImagingTest {};

// Far more requests than cores, each on its own thread as the blocking pool
// runs task commands: all answer, and no more than the gate's width decode
// at once.
TEST_F(GatedThumbnails, ManyRequestsAtOnceAllFinishWithinTheGate) {
  const size_t requests = 3 * production_slots() + 5;
  std::vector<fs::path> paths;
  for (size_t i = 0; i < requests; ++i) paths.push_back(photo("p" + std::to_string(i) + ".jpg", jpeg_of(320, 240)));
  reset_production_peak();
  std::atomic<size_t> ok{0};
  std::vector<std::thread> threads;
  for (const auto& p : paths)
    threads.emplace_back([&, p] {
      if (get_thumbnail_task(p.native(), CacheLimits{2048, 30}, false)) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), requests);
  EXPECT_LE(production_peak(), production_slots());
  EXPECT_GE(production_peak(), 1u);
}

}  // namespace
}  // namespace tarvilo::testing
