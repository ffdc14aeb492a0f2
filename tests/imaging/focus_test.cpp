// The focus check: scores of generated sharp and blurred pictures, the
// AF-area score at the camera's point, the thresholds, and the score cache
// with its files, versions, legacy folder and throttles on a fake clock.
#include "imaging/focus.h"

#include <sys/stat.h>
#include <utime.h>

#include <atomic>

#include "core/errors.h"
#include "fixtures/analysis_photos.h"
#include "imaging/scaled_jpeg.h"
#include "imaging_test_util.h"

namespace tarvilo::testing {
namespace {

// Each sample gets the same value, so the result has no edges at all. The cast to size_t comes
// first so that the whole product is computed in that type rather than in 32 bits.
codecs::Image flat(uint32_t w, uint32_t h, uint8_t v, uint8_t channels = 3) {
  codecs::Image img;
  img.width = w;
  img.height = h;
  img.channels = channels;
  img.pixels.assign(size_t(w) * h * channels, v);
  return img;
}

class Focus : public ImagingTest {
 protected:
  std::optional<FocusMeasurement> measure(const fs::path& p) { return measure(p, no_context_); }
  // The job carries the modification time read just before the call, so the measurement sees an
  // unchanged file. The test of a changed file has to build its own job with a different time.
  std::optional<FocusMeasurement> measure(const fs::path& p, const AnalysisContext& context) {
    auto mtime = file_mtime_secs(p);
    EXPECT_TRUE(mtime);
    return compute_focus_score(FocusJob{p.string(), photos_ / "tarvilo" / "focus_scores.json", "k", *mtime}, context);
  }
  const AnalysisContext no_context_;
};

// The JPEG decoder reduces by whole steps. For 1024 a quarter gives 1500 x 1000, while an eighth
// would give 750 and fall short. For 2048 a quarter is already too small, so the half, 3000 wide,
// is taken.
TEST_F(Focus, ScaleAndReductionOfA24MegapixelJpeg) {
  fixtures::JpegSpec spec;
  spec.width = 6000;
  spec.height = 4000;
  spec.solid = std::array<uint8_t, 4>{90, 90, 90, 0};
  const Bytes jpeg = fixtures::make_jpeg(spec);
  auto decoded = decode_jpeg_scaled(jpeg, 1024);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 1500u);
  EXPECT_EQ(decoded->height, 1000u);
  auto with_point = decode_jpeg_scaled(jpeg, 2048);
  ASSERT_TRUE(with_point);
  EXPECT_EQ(with_point->width, 3000u);
  // The longer side becomes 512 and the other follows: 1000 * 512 / 1500 = 341.3, which ends as
  // 341.
  const codecs::Image small = fit_box(flat(1500, 1000, 7), 512);
  EXPECT_EQ(small.width, 512u);
  EXPECT_EQ(small.height, 341u);
  EXPECT_EQ(small.pixels[0], 7);
  // A uniform picture scores 0; so does one too thin for a Laplacian.
  EXPECT_EQ(laplacian_variance(grey8(small), 512, 341), 0.0);
  // Here the height is the longer side, and 2 * 512 / 1000 leaves a width of 1. A column that thin
  // has no pixel with both a left and a right neighbour, so the variance must come out as 0
  // instead of dividing by a count of zero.
  const codecs::Image strip = fit_box(flat(2, 1000, 9), 512);
  EXPECT_EQ(strip.width, 1u);
  EXPECT_EQ(laplacian_variance(grey8(strip), strip.width, strip.height), 0.0);
  // Enlarging keeps the values of a flat picture.
  const codecs::Image grown = fit_box(flat(100, 50, 33), 512);
  EXPECT_EQ(grown.width, 512u);
  EXPECT_EQ(grown.height, 256u);
  EXPECT_EQ(grown.pixels[grown.pixels.size() / 2], 33);
}

TEST_F(Focus, LaplacianVarianceAgainstADirectSum) {
  // A 5 x 4 grey picture: 3 x 2 inner pixels.
  const std::vector<uint8_t> g = {0, 10, 20, 30, 40, 5, 100, 15, 200, 45, 10, 20, 0, 40, 50, 15, 25, 35, 45, 55};
  // Holds the Laplacian of each inner pixel: four times the centre minus its four direct
  // neighbours. Border pixels are left out because they lack a neighbour. The first one, at (1,
  // 1), is 4 * 100 - 5 - 15 - 10 - 20 = 350.
  std::vector<double> ls;
  for (int y = 1; y <= 2; ++y)
    for (int x = 1; x <= 3; ++x)
      ls.push_back(4.0 * g[y * 5 + x] - g[y * 5 + x - 1] - g[y * 5 + x + 1] - g[(y - 1) * 5 + x] - g[(y + 1) * 5 + x]);
  // The variance is the mean of the squares minus the square of the mean. Both divide by 6, the
  // full number of inner pixels, and not by 5 as a sample variance would.
  double mean = 0, sq = 0;
  for (double l : ls) {
    mean += l / 6;
    sq += l * l / 6;
  }
  EXPECT_DOUBLE_EQ(laplacian_variance(g, 5, 4), sq - mean * mean);
  // Grey weights, integer division.
  codecs::Image px = flat(1, 1, 0);
  // One pure red pixel isolates the red weight: 2126 * 255 / 10000 is 54.213, and the division
  // drops the fraction to give 54.
  px.pixels = {255, 0, 0};
  EXPECT_EQ(grey8(px)[0], 2126 * 255 / 10000);
}

TEST_F(Focus, AfAreaNeedsRoomAndGradient) {
  // A uniform picture must give no score instead of 0, because a 0 would fall under the AF limit
  // and raise a warning.
  const std::vector<uint8_t> uniform(400 * 300, 128);
  EXPECT_FALSE(af_area_score(uniform, 400, 300, 0.5, 0.5));  // no gradient energy
  std::vector<uint8_t> noise(400 * 300);
  // Taking bits 24 to 31 of the product gives a repeatable pattern that looks random, so there is
  // gradient everywhere and the results below depend on the position alone.
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = uint8_t((i * 2654435761u) >> 24);
  EXPECT_TRUE(af_area_score(noise, 400, 300, 0.5, 0.5));
  // The point is given as a fraction of each side, and the area needs 80 pixels on all four sides
  // of it. Both ends are inclusive: 80 and 320 pass on a width of 400, 79 does not, and 221 + 80 =
  // 301 exceeds the height of 300.
  EXPECT_TRUE(af_area_score(noise, 400, 300, 80.0 / 400, 80.0 / 300));    // exactly the margin
  EXPECT_FALSE(af_area_score(noise, 400, 300, 79.0 / 400, 0.5));          // closer than 80 pixels
  EXPECT_FALSE(af_area_score(noise, 400, 300, 0.5, 221.0 / 300));         // py + 80 > H
  EXPECT_TRUE(af_area_score(noise, 400, 300, 320.0 / 400, 220.0 / 300));  // px + 80 == W
}

// Either score can raise the warning on its own, and both limits are strict: exactly 80 and
// exactly 1.0 still pass. A missing AF score is ignored, while a poor one warns even when the
// whole picture scores 500.
TEST_F(Focus, WarningThresholds) {
  EXPECT_FALSE(focus_warning(80.0, std::nullopt));
  EXPECT_TRUE(focus_warning(79.99, std::nullopt));
  EXPECT_TRUE(focus_warning(500, 0.99));
  EXPECT_FALSE(focus_warning(500, 1.0));
}

TEST_F(Focus, SharpBlurredAndTheCamerasPoint) {
  auto sharp = measure(photo("sharp.jpg", fixtures::sharp_jpeg(1200, 800)));
  ASSERT_TRUE(sharp);
  EXPECT_GT(sharp->score, 1000);
  // Without a usable point the AF score stays empty, so the warning rests on the whole-picture
  // score.
  EXPECT_FALSE(sharp->af_score);
  auto blurred = measure(photo("soft.jpg", fixtures::blurred_jpeg(1200, 800)));
  ASSERT_TRUE(blurred);
  EXPECT_LT(blurred->score, 80);
  EXPECT_TRUE(focus_warning(blurred->score, blurred->af_score));
  // A D750 in AF-C: the AF-area score is measured at the centre point.
  const Bytes nikon_exif = fixtures::nikon_exif_block({.primary_point = 1});
  auto at_point = measure(photo("d750.jpg", fixtures::rgb_jpeg(1200, 800, fixtures::sharp_rgb(1200, 800), 92, nikon_exif)));
  ASSERT_TRUE(at_point);
  ASSERT_TRUE(at_point->af_score);
  EXPECT_GT(*at_point->af_score, 1.0);
  // A PNG goes through the general decoder; unknown bytes give nothing.
  auto png = measure(photo("sharp.png", fixtures::rgb_png(600, 400, fixtures::sharp_rgb(600, 400))));
  ASSERT_TRUE(png);
  EXPECT_GT(png->score, 1000);
  EXPECT_FALSE(measure(photo("junk.jpg", Bytes(100, 0x42))));
}

TEST_F(Focus, RawWithSiblingIsMeasuredOnTheJpegWithTheRawsPoint) {
  const auto raw = photo("pair.nef", fixtures::nikon_af_nef({.primary_point = 1}, fixtures::blurred_jpeg(1200, 800)));
  const auto jpg = photo("pair.jpg", fixtures::sharp_jpeg(1200, 800));
  AnalysisContext context;
  // The map is given only the raw path, so the JPEG with the same stem must already be on disk at
  // this point.
  context.sibling_jpegs = map_raw_to_sibling_jpeg({raw});
  auto m = measure(raw, context);
  ASSERT_TRUE(m);
  EXPECT_GT(m->score, 1000);  // the sharp JPEG, not the soft preview
  EXPECT_TRUE(m->af_score);   // the point read from the NEF
  // Without the sibling the NEF's own preview is measured.
  auto alone = measure(raw);
  ASSERT_TRUE(alone);
  // The same NEF now falls under the limit, which shows that the high score above came from the
  // sibling and not from the raw file.
  EXPECT_LT(alone->score, 80);
}

TEST_F(Focus, ChangedWhileMeasuredGivesNothing) {
  const auto p = photo("a.jpg", fixtures::sharp_jpeg(300, 200));
  auto mtime = file_mtime_secs(p);
  ASSERT_TRUE(mtime);
  // A job time one second off the file's real time stands for a photo modified after the job was
  // made. The sharp picture would otherwise score, so the time check alone causes the empty
  // result.
  EXPECT_FALSE(compute_focus_score(FocusJob{p.string(), {}, "k", *mtime + 1}, no_context_));
  EXPECT_FALSE(file_mtime_secs(photos_ / "missing.jpg"));
}

// ---- the cache ----

class FocusCacheTest : public ImagingTest {
 protected:
  // Connects the services to this fixture's own cache, throttles and counters. The lambdas capture
  // the fixture and read now_ and scores_ at each call, so a test moves time or changes a score
  // just by assigning to them.
  void SetUp() override {
    ImagingTest::SetUp();
    services_.cache = &cache_;
    services_.save_throttle = &save_;
    services_.prune_throttle = &prune_;
    services_.clock = [this] { return now_; };
    // Looks the score up by file name without decoding anything. The call is counted before the
    // lookup, so a failed measurement counts too, and a name absent from scores_ acts as a photo
    // that can't be measured.
    services_.measure = [this](const FocusJob& job, const AnalysisContext&) -> std::optional<FocusMeasurement> {
      ++measured_;
      const auto it = scores_.find(fs::path(job.photo).filename().string());
      if (it == scores_.end()) return std::nullopt;
      return FocusMeasurement{job.photo, job.cache_file, job.score_key, it->second.first, it->second.second};
    };
    services_.prune = [this](uint64_t size, uint64_t age) {
      EXPECT_EQ(size, 2048u);
      EXPECT_EQ(age, 30u);
      ++pruned_;
    };
  }
  Json warnings(const std::vector<std::string>& paths, bool cached_only = false) {
    return get_focus_warnings(paths, cached_only, services_);
  }
  fs::path cache_file() const { return photos_ / "tarvilo" / "focus_scores.json"; }
  // Reads the file back from disk, so tests see what was really written and not what is held in
  // memory. A missing file and an unusable one both give nullopt.
  std::optional<FocusCache> stored() const {
    auto text = read_file(cache_file());
    if (!text) return std::nullopt;
    return parse_focus_cache(*text);
  }
  // The modification time is part of the key, for example "/p/a.jpg:17", so a photo must exist
  // when this is called, and its key changes once its time does.
  std::string key_of(const fs::path& p) const { return p.string() + ":" + std::to_string(*file_mtime_secs(p)); }

  Poisonable<std::map<fs::path, FocusCache>> cache_;
  FocusThrottle save_, prune_;
  MonoTime now_ = MonoTime(std::chrono::hours(1000));
  FocusServices services_{};
  // File name to whole-picture score and optional AF score.
  std::map<std::string, std::pair<double, std::optional<double>>> scores_;
  int measured_ = 0;
  int pruned_ = 0;
};

// The photo has a score ready, so any measurement would show up in the answer and in the counter.
TEST_F(FocusCacheTest, CachedOnlyWithNothingCachedDoesNothing) {
  const auto a = photo("a.jpg", jpeg_of(8, 8));
  scores_["a.jpg"] = {100, std::nullopt};
  EXPECT_EQ(warnings({a.string()}, true), Json::object());
  EXPECT_EQ(measured_, 0);
  EXPECT_EQ(pruned_, 0);
  EXPECT_FALSE(fs::exists(cache_file()));
}

TEST_F(FocusCacheTest, ThrottledSavesAndPrunesOnAFakeClock) {
  const auto a = photo("a.jpg", jpeg_of(8, 8)), b = photo("b.jpg", jpeg_of(8, 8)), c = photo("c.jpg", jpeg_of(8, 8));
  // The values sit right at the limits: a fails on the whole score, b only on its AF score, and c
  // passes with both exactly on the limit.
  scores_ = {{"a.jpg", {79.99, std::nullopt}}, {"b.jpg", {500, 0.99}}, {"c.jpg", {80, 1.0}}};
  // The first evaluation only starts both clocks.
  EXPECT_EQ(warnings({a.string(), b.string()}), (Json{{a.string(), true}, {b.string(), true}}));
  EXPECT_FALSE(fs::exists(cache_file()));
  EXPECT_EQ(pruned_, 0);
  // Cached now: no second measurement.
  EXPECT_EQ(warnings({a.string()}, true), (Json{{a.string(), true}}));
  EXPECT_EQ(measured_, 2);
  // 4.9 seconds on: a prune (2 s) but no save (5 s).
  now_ += std::chrono::milliseconds(4900);
  EXPECT_EQ(warnings({c.string()}), (Json{{c.string(), false}}));
  EXPECT_FALSE(fs::exists(cache_file()));
  EXPECT_EQ(pruned_, 1);
  // 5 seconds after the first: written.
  now_ += std::chrono::milliseconds(100);
  scores_["d.jpg"] = {90, std::nullopt};
  const auto d = photo("d.jpg", jpeg_of(8, 8));
  // This save writes all four photos, since a, b and c had only been held in memory until now.
  warnings({d.string()});
  auto file = stored();
  ASSERT_TRUE(file);
  EXPECT_EQ(file->scores.size(), 4u);
  EXPECT_EQ(file->scores.at(key_of(b)), 500);
  EXPECT_EQ(file->af_scores.at(key_of(b)), 0.99);
  // A photo without an AF score gets no entry at all in af_scores.
  EXPECT_EQ(file->af_scores.count(key_of(a)), 0u);
  EXPECT_EQ(pruned_, 1);  // only 0.1 s since the last prune
  // The exact text form.
  auto text = read_file(cache_file());
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("{\"version\":3,\"scores\":{")) << *text;
  // The keys contain photo paths, so this check also relies on the test folder's path having no
  // spaces.
  EXPECT_EQ(text->find(' '), std::string::npos);
}

// The clock never moves here, so a throttled save would write nothing. The second flush has no new
// scores but must still prune.
TEST_F(FocusCacheTest, FlushWritesAtOnceAndPrunesEvenWhenClean) {
  const auto a = photo("a.jpg", jpeg_of(8, 8));
  scores_["a.jpg"] = {120, std::nullopt};
  warnings({a.string()});
  ASSERT_TRUE(flush_focus_cache(services_));
  ASSERT_TRUE(stored());
  EXPECT_EQ(stored()->scores.at(key_of(a)), 120);
  EXPECT_EQ(pruned_, 1);
  ASSERT_TRUE(flush_focus_cache(services_));
  EXPECT_EQ(pruned_, 2);
  EXPECT_FALSE(fs::exists(photos_ / "tarvilo" / "focus_scores.json.tmp"));
}

TEST_F(FocusCacheTest, ModifiedPhotoGetsANewKeyAndTheOldStays) {
  const auto a = photo("a.jpg", jpeg_of(8, 8));
  scores_["a.jpg"] = {120, std::nullopt};
  warnings({a.string()});
  const std::string old_key = key_of(a);
  struct utimbuf later {};
  later.actime = later.modtime = time_t(*file_mtime_secs(a) + 100);
  // Only the time changes, not the content, and that alone is enough to force a second
  // measurement.
  ASSERT_EQ(::utime(a.c_str(), &later), 0);
  scores_["a.jpg"] = {10, std::nullopt};
  EXPECT_EQ(warnings({a.string()}), (Json{{a.string(), true}}));
  EXPECT_EQ(measured_, 2);
  ASSERT_TRUE(flush_focus_cache(services_));
  EXPECT_EQ(stored()->scores.size(), 2u);
  EXPECT_EQ(stored()->scores.at(old_key), 120);
}

TEST_F(FocusCacheTest, OlderVersionsCountAsEmptyAndAreReplaced) {
  const auto a = photo("a.jpg", jpeg_of(8, 8));
  fixtures::write_file(cache_file(), [&] {
    const std::string t = "{\"version\":2,\"scores\":{\"" + key_of(a) + "\":500}}";
    return Bytes(t.begin(), t.end());
  }());
  // Had the stored 500 been accepted, the answer would hold this photo with false. An empty object
  // shows that the whole file was ignored.
  EXPECT_EQ(warnings({a.string()}, true), Json::object());
  scores_["a.jpg"] = {60, std::nullopt};
  EXPECT_EQ(warnings({a.string()}), (Json{{a.string(), true}}));
  ASSERT_TRUE(flush_focus_cache(services_));
  ASSERT_TRUE(stored());
  EXPECT_EQ(stored()->version, 3u);
}

TEST_F(FocusCacheTest, LegacyDataFolderIsReadAndTheCurrentOneWritten) {
  const auto a = photo("a.jpg", jpeg_of(8, 8)), b = photo("b.jpg", jpeg_of(8, 8));
  const std::string t = "{\"version\":3,\"scores\":{\"" + key_of(a) + "\":50},\"af_scores\":{},\"extra\":1}";
  fixtures::write_file(photos_ / "lenscradle" / "focus_scores.json", Bytes(t.begin(), t.end()));
  // No score is set for a.jpg, so its answer can only come from the legacy file. The unknown
  // "extra" field must not make that file unusable.
  EXPECT_EQ(warnings({a.string()}, true), (Json{{a.string(), true}}));
  scores_["b.jpg"] = {300, std::nullopt};
  warnings({b.string()});
  ASSERT_TRUE(flush_focus_cache(services_));
  ASSERT_TRUE(stored());
  // The legacy entry is carried over into the new file along with the fresh one.
  EXPECT_EQ(stored()->scores.at(key_of(a)), 50);
  EXPECT_EQ(stored()->scores.at(key_of(b)), 300);
}

TEST_F(FocusCacheTest, PathsAsSentAndDuplicates) {
  const auto a = photo("a.jpg", jpeg_of(8, 8));
  scores_["a.jpg"] = {100, std::nullopt};
  const std::string odd = (photos_ / "." / "a.jpg").string();
  // Answers are keyed by the path text as sent: two spellings of one file give two entries, and a
  // repeated text gives one. Paths that can't be measured are left out instead of being reported
  // as false.
  const Json got = warnings({a.string(), a.string(), odd, "", "/", (photos_ / "missing.jpg").string()});
  EXPECT_EQ(got, (Json{{a.string(), false}, {odd, false}}));
  EXPECT_EQ(measured_, 3);
}

TEST_F(FocusCacheTest, CacheFileParsing) {
  struct Case {
    std::string text;
    bool usable;
  };
  // The scores object is required and af_scores is optional. One bad value, a repeated key or
  // trailing text rejects the whole file, so a damaged cache is never used in part.
  for (const Case& c : {Case{R"({"version":3,"scores":{"a:1":1.5}})", true},
                        Case{R"({"version":3,"scores":{},"af_scores":{"a:1":0.5}})", true},
                        Case{R"({"version":3})", false}, Case{R"({"version":"3","scores":{}})", false},
                        Case{R"({"version":3,"scores":{"a:1":"x"}})", false},
                        Case{R"({"version":3,"version":3,"scores":{}})", false},
                        Case{R"({"version":3,"scores":{}} trailing)", false}, Case{"", false},
                        Case{R"([1,2])", false}}) {
    EXPECT_EQ(parse_focus_cache(c.text).has_value(), c.usable) << c.text;
  }
  FocusCache round;
  // 0.1 has no exact binary form and 1e-9 is tiny, so the exact comparison below fails if the text
  // loses any digits. The key also carries a space and a colon.
  round.scores["/p/a b.jpg:17"] = 0.1;
  round.af_scores["/p/a b.jpg:17"] = 1e-9;
  auto back = parse_focus_cache(focus_cache_text(round));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->scores, round.scores);
  EXPECT_EQ(back->af_scores, round.af_scores);
}

TEST_F(FocusCacheTest, PoisonedCacheFailsTheSave) {
  {
    // The inner block releases the lock before the save below takes it again.
    auto guard = cache_.lock();
    ASSERT_TRUE(guard);
    guard->poison();
  }
  auto saved = save_focus_caches(services_);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), texts::kPoisonedLock);
  // A warnings request reports no error in this state and answers with an empty object, unlike the
  // save.
  EXPECT_EQ(warnings({"/x/a.jpg"}), Json::object());
}

TEST(FocusThrottleTest, FirstCallStartsTheClock) {
  FocusThrottle t;
  MonoTime now = MonoTime(std::chrono::seconds(50));
  auto clock = [&] { return now; };
  EXPECT_FALSE(throttle_elapsed(t, 5, clock));
  now += std::chrono::milliseconds(4999);
  // A refused call must not restart the clock: if it did, the next call, one millisecond later,
  // would be refused as well.
  EXPECT_FALSE(throttle_elapsed(t, 5, clock));
  now += std::chrono::milliseconds(1);
  EXPECT_TRUE(throttle_elapsed(t, 5, clock));
  // The accepted call restarted the interval, so asking again at the same instant is refused.
  EXPECT_FALSE(throttle_elapsed(t, 5, clock));
  now -= std::chrono::seconds(20);  // a clock going back never counts
  EXPECT_FALSE(throttle_elapsed(t, 5, clock));
}

}  // namespace
}  // namespace tarvilo::testing
