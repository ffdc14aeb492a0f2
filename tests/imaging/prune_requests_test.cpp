// Which answers ask for a throttled prune: a preview asks only after it
// produced a file and only when its caller wants it; a thumbnail asks after
// every successful answer, cached ones included, and never after a failure.
//
// A prune with a one-day age limit removes an old stand-in product from the
// cache folder, so whether that file survives tells whether a prune ran. The
// 30-second throttle is reset before each step that is watched.
#include <fcntl.h>
#include <sys/stat.h>

#include "cache/prune.h"
#include "imaging/raw.h"
#include "imaging/thumbnails.h"
#include "imaging_test_util.h"

namespace tarvilo::testing {
namespace {

constexpr CacheLimits kOneDay{2048, 1};

class PruneRequests : public ImagingTest {
 public:
  fs::path write(const std::string& name, const Bytes& bytes) { return photo(name, bytes); }

 protected:
  void reset_throttle() {
    auto guard = prune_throttle().last_start.lock_ignoring_poison();
    *guard = std::nullopt;
  }
  // An old file of a prunable name, which a prune with a one-day limit
  // removes.
  fs::path plant_stale() {
    fs::create_directories(cache_dir());
    const fs::path stale = cache_dir() / "stale.jpg";
    fixtures::write_file(stale, Bytes{1, 2, 3});
    struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, stale.c_str(), times, 0), 0);
    return stale;
  }
  // Runs `step` with a fresh throttle and an old file in place; true when a
  // prune removed it.
  bool pruned_by(const std::function<bool()>& step) {
    const fs::path stale = plant_stale();
    reset_throttle();
    EXPECT_TRUE(step()) << "the step itself failed";
    return !fs::exists(stale);
  }
};

PreviewOptions preview_options(bool prune_after) {
  PreviewOptions o;
  o.limits = kOneDay;
  o.prune_after = prune_after;
  return o;
}

struct PruneCase {
  std::string name;
  // Writes the photo and does any priming (unwatched); answers its path.
  std::function<fs::path(PruneRequests&)> setup;
  // The watched step; true when it answered as intended (success or the
  // expected failure).
  std::function<bool(const fs::path&)> step;
  bool pruned;
  friend void PrintTo(const PruneCase& c, std::ostream* os) { *os << c.name; }
};

class PruneTable : public PruneRequests, public ::testing::WithParamInterface<PruneCase> {};

bool preview_ok(const fs::path& p, bool prune_after) {
  return raw_preview(p, preview_options(prune_after)).has_value();
}
bool thumbnail_ok(const fs::path& p) { return get_thumbnail_task(p.native(), kOneDay, false).has_value(); }

TEST_P(PruneTable, AsksOnlyWhereTheAnswerCalls) {
  const auto& c = GetParam();
  const fs::path p = c.setup(*this);
  EXPECT_EQ(pruned_by([&] { return c.step(p); }), c.pruned);
}

const Bytes& nef_with_large_preview() {
  static const Bytes b = fixtures::make_nef({}, {jpeg_of(1200, 800)});
  return b;
}

INSTANTIATE_TEST_SUITE_P(
    Table, PruneTable,
    ::testing::Values(
        PruneCase{"tiff_preview_produced",
                  [](PruneRequests& t) { return t.write("a.tif", fixtures::make_tiff({})); },
                  [](const fs::path& p) { return preview_ok(p, true); }, true},
        PruneCase{"tiff_preview_without_prune_after",
                  [](PruneRequests& t) { return t.write("a.tif", fixtures::make_tiff({})); },
                  [](const fs::path& p) { return preview_ok(p, false); }, false},
        PruneCase{"tiff_preview_cache_hit",
                  [](PruneRequests& t) {
                    auto p = t.write("a.tif", fixtures::make_tiff({}));
                    EXPECT_TRUE(preview_ok(p, false));
                    return p;
                  },
                  [](const fs::path& p) { return preview_ok(p, true); }, false},
        PruneCase{"embedded_preview_produced",
                  [](PruneRequests& t) { return t.write("n.nef", nef_with_large_preview()); },
                  [](const fs::path& p) { return preview_ok(p, true); }, true},
        PruneCase{"embedded_preview_without_prune_after",
                  [](PruneRequests& t) { return t.write("n.nef", nef_with_large_preview()); },
                  [](const fs::path& p) { return preview_ok(p, false); }, false},
        PruneCase{"developed_preview_produced",
                  [](PruneRequests& t) { return t.write("d.dng", fixtures::make_dng_cfa(48, 32, {})); },
                  [](const fs::path& p) { return preview_ok(p, true); }, true},
        PruneCase{"sibling_jpeg_answered",
                  [](PruneRequests& t) {
                    t.write("s.jpg", jpeg_of(16, 16));
                    return t.write("s.nef", nef_with_large_preview());
                  },
                  [](const fs::path& p) { return preview_ok(p, true); }, false},
        PruneCase{"other_file_answered_unchanged",
                  [](PruneRequests& t) { return t.write("plain.jpg", jpeg_of(16, 16)); },
                  [](const fs::path& p) { return preview_ok(p, true); }, false},
        PruneCase{"thumbnail_produced",
                  [](PruneRequests& t) { return t.write("plain.jpg", jpeg_of(16, 16)); },
                  [](const fs::path& p) { return thumbnail_ok(p); }, true},
        PruneCase{"thumbnail_cached",
                  [](PruneRequests& t) {
                    auto p = t.write("plain.jpg", jpeg_of(16, 16));
                    EXPECT_TRUE(thumbnail_ok(p));
                    return p;
                  },
                  [](const fs::path& p) { return thumbnail_ok(p); }, true},
        PruneCase{"thumbnail_failed",
                  [](PruneRequests& t) { return t.write("mystery.jpg", Bytes(300, 0x42)); },
                  [](const fs::path& p) { return !thumbnail_ok(p); }, false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tarvilo::testing
