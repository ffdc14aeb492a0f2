// The grouping core: progress, folder grouping, capture time and GPS from
// real EXIF blocks, the pair filter at its boundaries, union-find order.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "exif/tiff_writer.h"
#include "similarity_test_util.h"

namespace tarvilo::similarity {
namespace {

namespace fs = std::filesystem;
using testing::ProgressLog;
using testing::SimilarityTest;

// The default position is 35° 30' 0" north, 139° 45' 3.6" east, the last value written as 36/10.
// That makes 35 + 30/60 = 35.5 and 139 + 45/60 + 3.6/3600 = 139.751 degrees, the numbers the GPS
// test expects.
struct GpsSpec {
  std::string lat_ref = "N";
  std::vector<std::pair<uint32_t, uint32_t>> lat = {{35, 1}, {30, 1}, {0, 1}};
  std::string lon_ref = "E";
  std::vector<std::pair<uint32_t, uint32_t>> lon = {{139, 1}, {45, 1}, {36, 10}};
};

// A TIFF-structured EXIF block with DateTimeOriginal and a GPS directory.
fixtures::Bytes exif_with(std::optional<std::string> date, std::optional<GpsSpec> gps) {
  fixtures::ExifSpec spec;
  spec.date_time_original = date;
  exif::WriterIfd ifd0 = fixtures::exif_ifd0(spec);
  if (gps) {
    exif::WriterIfd g;
    // In the EXIF GPS directory tags 1 and 3 are the N/S and E/W letters, tags 2 and 4 the
    // degrees, minutes and seconds as three rationals.
    g.add_ascii(1, gps->lat_ref).add_rational(2, gps->lat).add_ascii(3, gps->lon_ref).add_rational(4, gps->lon);
    ifd0.add_child(exif::kTagGpsIfd, g);
  }
  auto bytes = exif::write_tiff({ifd0});
  if (!bytes) throw std::runtime_error(bytes.error());
  return *bytes;
}

fixtures::Bytes jpeg_with_exif(const fixtures::Bytes& block) {
  return fixtures::make_jpeg({.width = 32, .height = 24, .exif_raw = block});
}

TEST(ProgressReporter, SendsOnlyIncreasingValuesFromManyThreads) {
  ProgressLog log;
  ProgressReporter reporter(log.callback(), new_cancel_flag());
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      // 101 is prime, so each thread reports all of 0 to 100 once, out of order: thread 0 sends 0,
      // 7, and so on to 98, then 4. Many reports are therefore lower than one already sent and
      // have to be dropped.
      for (int p = 0; p <= 100; ++p) reporter.report(uint8_t((p * 7 + t * 13) % 101));
    });
  for (auto& th : threads) th.join();
  ASSERT_FALSE(log.sent.empty());
  for (size_t i = 1; i < log.sent.size(); ++i) EXPECT_LT(log.sent[i - 1], log.sent[i]);
}

TEST(ProgressReporter, NothingAfterCancel) {
  ProgressLog log;
  auto cancel = new_cancel_flag();
  ProgressReporter reporter(log.callback(), cancel);
  reporter.report(5);
  // The test and the reporter share this flag, so both later values are dropped although they are
  // larger than 5.
  cancel->store(true);
  reporter.report(50);
  reporter.report(100);
  EXPECT_EQ(log.sent, std::vector<int>{5});
}

TEST(GroupByFolder, FoldersInOrderOfFirstAppearance) {
  // The doubled slash in "/b//3.jpg" must still lead to the folder of "/b/1.jpg", and a bare name
  // goes under ".". The groups hold indices into this list, so "/b" owns 0 and 2.
  auto groups = group_by_folder({"/b/1.jpg", "/a/2.jpg", "/b//3.jpg", "4.jpg", "/a/5.jpg"});
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].folder, fs::path("/b"));
  EXPECT_EQ(groups[0].indices, (std::vector<size_t>{0, 2}));
  EXPECT_EQ(groups[1].indices, (std::vector<size_t>{1, 4}));
  EXPECT_EQ(groups[2].folder, fs::path("."));
  EXPECT_EQ(groups[2].indices, (std::vector<size_t>{3}));
}

TEST(CaptureTime, DateTimeOriginalReadAsUtc) {
  struct Case {
    std::string text;
    std::optional<int64_t> want;
  };
  // 1714557600 is midnight UTC of 2024-05-01 (1714521600) plus ten hours (36000). The other texts
  // depart from the exact form or hold no real date, and give no time instead of a guess.
  const std::vector<Case> cases = {
      {"2024:05:01 10:00:00", 1714557600},
      {"2024:05:01 10:00:00.5", std::nullopt},
      {"2024-05-01 10:00:00", std::nullopt},
      {"2024:05:01 10:00", std::nullopt},
      {"0000:00:00 00:00:00", std::nullopt},
  };
  for (const auto& c : cases) {
    auto block = exif_with(c.text, std::nullopt);
    EXPECT_EQ(capture_time_of_exif(block), c.want) << c.text;
  }
  EXPECT_EQ(capture_time_of_exif(exif_with(std::nullopt, std::nullopt)), std::nullopt);
}

TEST(GpsPosition, DegreesMinutesSecondsAndReferences) {
  struct Case {
    std::string lat_ref, lon_ref;
    double lat, lon;
  };
  const std::vector<Case> cases = {
      {"N", "E", 35.5, 139.751},
      {"S", "W", -35.5, -139.751},
      // Only upper-case S and W turn the sign.
      {"s", "w", 35.5, 139.751},
  };
  for (const auto& c : cases) {
    GpsSpec g;
    g.lat_ref = c.lat_ref;
    g.lon_ref = c.lon_ref;
    auto pos = position_of_exif(exif_with(std::nullopt, g));
    ASSERT_TRUE(pos) << c.lat_ref;
    EXPECT_NEAR(pos->latitude, c.lat, 1e-9) << c.lat_ref;
    EXPECT_NEAR(pos->longitude, c.lon, 1e-9) << c.lon_ref;
  }
  GpsSpec two;
  two.lat = {{35, 1}, {30, 1}};
  EXPECT_FALSE(position_of_exif(exif_with(std::nullopt, two))) << "fewer than three rationals";
  GpsSpec zero;
  // A zero denominator does not remove the position: 35/0 gives a latitude that is not finite. The
  // pair filter has to turn such values down itself, as its NaN case checks.
  zero.lat = {{35, 0}, {30, 1}, {0, 1}};
  auto pos = position_of_exif(exif_with(std::nullopt, zero));
  ASSERT_TRUE(pos);
  EXPECT_FALSE(std::isfinite(pos->latitude));
}

ExifFeatures features_of(std::vector<std::optional<int64_t>> times, std::vector<std::optional<GeoPosition>> positions) {
  // The list a test leaves out is filled with empty entries up to the other's length, so both have
  // an entry for each photo.
  if (positions.empty()) positions.resize(times.size());
  if (times.empty()) times.resize(positions.size());
  return {std::move(times), std::move(positions)};
}

TEST(PairFilter, TimeWindowBoundary) {
  const PairConditions window{.time_window_present = true, .time_window_seconds = 60};
  struct Case {
    std::optional<int64_t> a, b;
    bool pass;
  };
  // The window includes its end and ignores the order: 60 seconds apart passes either way, 61
  // fails. Once a window is set, a photo without a time fails, even against another one without.
  const std::vector<Case> cases = {
      {1000, 1060, true}, {1060, 1000, true}, {1000, 1061, false}, {1000, std::nullopt, false},
      {std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) EXPECT_EQ(exif_pair_filter(features_of({c.a, c.b}, {}), 0, 1, window), c.pass);
  EXPECT_TRUE(exif_pair_filter(features_of({std::nullopt, std::nullopt}, {}), 0, 1, {})) << "no condition";
}

TEST(PairFilter, RadiusBoundaryAndNotANumber) {
  const GeoPosition origin{35.0, 139.0};
  // One metre north, as the haversine formula measures it.
  const double per_metre = 1.0 / (12742000.0 / 2 * 0.017453292519943295);
  const GeoPosition hundred{35.0 + 100 * per_metre, 139.0};
  const double d = haversine_meters(origin, hundred);
  EXPECT_NEAR(d, 100.0, 1e-6);
  // Rounding may leave d a hair off 100, so the limits come from d itself: its ceiling is at least
  // d, and one less is below d, whichever side of 100 it falls on.
  const PairConditions within{.radius_present = true, .radius_meters = uint32_t(std::ceil(d))};
  const PairConditions short_by_one{.radius_present = true, .radius_meters = uint32_t(std::ceil(d)) - 1};
  EXPECT_TRUE(exif_pair_filter(features_of({}, {origin, hundred}), 0, 1, within));
  EXPECT_FALSE(exif_pair_filter(features_of({}, {origin, hundred}), 0, 1, short_by_one));
  EXPECT_FALSE(exif_pair_filter(features_of({}, {origin, std::nullopt}), 0, 1, within));
  const GeoPosition broken{std::nan(""), 139.0};
  EXPECT_FALSE(exif_pair_filter(features_of({}, {origin, broken}), 0, 1, within));
  // Exactly on the limit: a pair at distance d passes a radius of d.
  const GeoPosition on_limit{35.0 + 3 * per_metre, 139.0};
  const double three = haversine_meters(origin, on_limit);
  const PairConditions exact{.radius_present = true, .radius_meters = 3};
  // The distance may come out slightly above or below 3.0, so the expected answer is the same
  // comparison and not a fixed true.
  EXPECT_EQ(exif_pair_filter(features_of({}, {origin, on_limit}), 0, 1, exact), three <= 3.0);
}

TEST(UnionFind, GroupsOrderedByFirstMember) {
  const std::vector<fs::path> paths = {"/p/0", "/p/1", "/p/2", "/p/3", "/p/4"};
  std::vector<size_t> parent = {0, 1, 2, 3, 4};
  EXPECT_TRUE(union_find_groups(paths, parent).empty());
  // 4 joined to 1 before 0 joined to 3.
  parent = {0, 1, 2, 3, 1};
  // The parents are now {3, 1, 2, 3, 1}. Ordering by root would put {1, 4} first, but the group
  // holding photo 0 has to lead. Photo 2 is its own root with no other member and is left out.
  parent[0] = 3;
  const Groups want = {{"/p/0", "/p/3"}, {"/p/1", "/p/4"}};
  EXPECT_EQ(union_find_groups(paths, parent), want);
  EXPECT_TRUE(union_find_groups({}, {}).empty());
}

class ExifFeaturesTest : public SimilarityTest {};

TEST_F(ExifFeaturesTest, ProgressFromBaseTo85) {
  std::vector<fs::path> paths;
  for (int i = 0; i < 3; ++i)
    paths.push_back(write("p" + std::to_string(i) + ".jpg", jpeg_with_exif(exif_with("2024:05:01 10:00:0" + std::to_string(i), GpsSpec{}))));
  ProgressLog log;
  ProgressReporter reporter(log.callback(), new_cancel_flag());
  reporter.report(70);
  auto f = read_exif_features(paths, true, true, 70, reporter);
  // Three files share the 15 points from the base of 70 to 85, so each adds 5. 70 appears once
  // however often it is reported, because the reporter sends increasing values only.
  EXPECT_EQ(log.sent, (std::vector<int>{70, 75, 80, 85}));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(f.capture_time[size_t(i)], 1714557600 + i);
    EXPECT_TRUE(f.position[size_t(i)]);
  }
}

TEST_F(ExifFeaturesTest, NothingWantedOpensNothing) {
  ProgressLog log;
  ProgressReporter reporter(log.callback(), new_cancel_flag());
  // With neither value wanted the phase jumps straight to its end at 85. The result still has an
  // entry for the photo, so a caller can index it without a check.
  auto f = read_exif_features({photos_ / "missing.jpg"}, false, false, 70, reporter);
  EXPECT_EQ(log.sent, std::vector<int>{85});
  EXPECT_FALSE(f.capture_time[0]);
}

TEST_F(ExifFeaturesTest, UnreadableFilesHaveNothing) {
  const auto text = write("text.jpg", {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'});
  ProgressLog log;
  ProgressReporter reporter(log.callback(), new_cancel_flag());
  auto f = read_exif_features({text, photos_ / "missing.jpg"}, true, true, 0, reporter);
  EXPECT_FALSE(f.capture_time[0] || f.capture_time[1] || f.position[0] || f.position[1]);
}

}  // namespace
}  // namespace tarvilo::similarity
