// The modes of a run: option reading and each mode's threshold rule, the
// leader loop, capture-time sweeps, GPS pairs around the limit, the exact
// mode across formats, the run's answers for few or undecodable photos, and
// progress and cancellation of whole runs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "commands/command.h"
#include "exif/tiff_writer.h"
#include "imaging/codecs/codecs.h"
#include "core/siphash.h"
#include "similarity/analysis_input.h"
#include "similarity/content_hash.h"
#include "similarity/grouping.h"
#include "similarity/texts.h"
#include "similarity_test_util.h"

namespace tarvilo::similarity {
namespace {

namespace fs = std::filesystem;
using testing::ProgressLog;
using testing::SimilarityTest;

Result<SimilarGroupOptions> options_of(const Json& options) {
  Json args = Json::object();
  // A discarded value stands for a call without the "options" key, which JSON null could not
  // express: null is itself one of the inputs under test.
  if (!options.is_discarded()) args["options"] = options;
  static const std::string window = "main";
  return read_group_options(Args("group_similar_images", &args, &window, nullptr));
}

TEST(GroupOptions, KeysAbsentNullOrTyped) {
  auto none = options_of(Json(Json::value_t::discarded));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->threshold);
  auto null = options_of(nullptr);
  ASSERT_TRUE(null);
  auto full = options_of({{"hashSize", 16}, {"threshold", 3}, {"algorithm", "aHash"}, {"exifTimeWindowSeconds", 30},
                          {"exifGpsRadiusMeters", 50}, {"other", "ignored"}});
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->hash_size, 16u);
  EXPECT_EQ(full->exif_gps_radius_meters, 50u);
  // A key that is present but null reads as if it were absent, so the mode's default applies
  // later.
  auto nulls = options_of({{"hashSize", nullptr}, {"algorithm", nullptr}});
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->hash_size);
  // One wrong value for each way to fail: text for a number, a negative, a number for text,
  // 4294967296 (one more than 32 bits hold), a fraction, and options that are not an object. Each
  // is refused, not rounded or cut, and the message names the command.
  for (const Json& bad : {Json{{"threshold", "10"}}, Json{{"hashSize", -1}}, Json{{"algorithm", 3}},
                          Json{{"exifGpsRadiusMeters", 4294967296ull}}, Json{{"threshold", 1.5}}, Json("dHash")}) {
    auto r = options_of(bad);
    ASSERT_FALSE(r) << bad.dump();
    EXPECT_NE(r.error().find("group_similar_images"), std::string::npos) << r.error();
  }
}

TEST(GroupOptions, AlgorithmNames) {
  // Names match without regard to case, and "pHash" and "wHash" are accepted as names for the two
  // gradient hashes. Nothing is trimmed, so "ahash " with its trailing space is unknown, and an
  // unknown or empty name falls back to dHash.
  const std::vector<std::pair<std::string, SimilarityAlgorithm>> cases = {
      {"dHash", SimilarityAlgorithm::dHash},
      {"AHASH", SimilarityAlgorithm::aHash},
      {"aHash", SimilarityAlgorithm::aHash},
      {"pHash", SimilarityAlgorithm::doubleGradient},
      {"wHash", SimilarityAlgorithm::vertGradient},
      {"doubleGradient", SimilarityAlgorithm::doubleGradient},
      {"VertGradient", SimilarityAlgorithm::vertGradient},
      {"aiCosine", SimilarityAlgorithm::aiCosine},
      {"dinoV2SmallCosine", SimilarityAlgorithm::dinoV2SmallCosine},
      {"Exact", SimilarityAlgorithm::exact},
      {"exifDateTime", SimilarityAlgorithm::exifDateTime},
      {"EXIFGPS", SimilarityAlgorithm::exifGps},
      {"sha256", SimilarityAlgorithm::dHash},
      {"ahash ", SimilarityAlgorithm::dHash},
      {"", SimilarityAlgorithm::dHash},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(choose_algorithm(name), want) << name;
}

TEST(GroupOptions, ThresholdRulesPerMode) {
  struct Case {
    std::optional<uint32_t> threshold;
    uint32_t limit;
    float cosine;
    int64_t window;
    double radius;
  };
  // One threshold is turned into all four limits, whatever the algorithm. It defaults to 10 and
  // stops at 99999. The cosine is a hundredth of it, held between 0.5 and 0.99, so 10 gives 0.5
  // and 75 gives 0.75. The window counts minutes and the radius metres, both at least 1: threshold
  // 0 gives 60 seconds and 1 metre, while the hash limit stays 0 and means identical.
  const std::vector<Case> cases = {
      {std::nullopt, 10, 0.5f, 600, 10},
      {0, 0, 0.5f, 60, 1},
      {100, 100, 0.99f, 6000, 100},
      {75, 75, 0.75f, 4500, 75},
      {200000, 99999, 0.99f, 99999 * 60, 99999},
  };
  for (const auto& c : cases) {
    SimilarGroupOptions o;
    o.threshold = c.threshold;
    const RunSettings s = run_settings(o);
    EXPECT_EQ(s.limit, c.limit);
    EXPECT_FLOAT_EQ(s.cosine_min, c.cosine);
    EXPECT_EQ(s.time_window_seconds, c.window);
    EXPECT_DOUBLE_EQ(s.radius_meters, c.radius);
  }
  // The hash size is held between 8 and 32: 4 is raised to 8, 40 is lowered to 32, and no value
  // gives 8.
  const std::vector<std::pair<std::optional<uint32_t>, uint32_t>> sizes = {{std::nullopt, 8}, {4, 8}, {16, 16}, {40, 32}};
  for (const auto& [given, want] : sizes) {
    SimilarGroupOptions o;
    o.hash_size = given;
    EXPECT_EQ(run_settings(o).hash_size, want);
  }
  SimilarGroupOptions conditions;
  conditions.exif_time_window_seconds = 0;
  const RunSettings s = run_settings(conditions);
  EXPECT_TRUE(s.conditions.time_window_present) << "0 is a window, not no window";
  EXPECT_FALSE(s.conditions.radius_present);
}

// The callback drops the values and the cancel flag is a fresh one that nobody sets, so a grouping
// function called with this reporter runs to its end.
ProgressReporter quiet() { return ProgressReporter([](uint8_t) {}, new_cancel_flag()); }

TEST(LeaderGrouping, TestedAgainstTheLeaderOnly) {
  // Distances A-B 8, B-C 8, A-C 16.
  const std::vector<uint8_t> a(8, 0x00);
  std::vector<uint8_t> b(8, 0x00), c(8, 0x00);
  // A byte of 0xFF against 0x00 is 8 differing bits, which gives the distances above.
  b[0] = 0xFF;
  c[0] = 0xFF;
  c[1] = 0xFF;
  const std::vector<fs::path> paths = {"/A", "/B", "/C"};
  ExifFeatures none{{{}, {}, {}}, {{}, {}, {}}};
  auto reporter = quiet();
  // With limit 10, B joins leader A at distance 8. C is 16 from A, and its distance of 8 to B does
  // not help, because B is a member and not a leader. C is left alone and groups of one are not
  // returned.
  const Groups got = hash_leader_groups(paths, {a, b, c}, 10, none, {}, reporter);
  EXPECT_EQ(got, (Groups{{"/A", "/B"}}));
  // Threshold 0: identical hashes only; a photo without a hash never joins.
  auto r2 = quiet();
  // Photo 2 joins photo 0 across photo 1, which has no hash. Photo 3 is 8 bits away and stays out
  // at limit 0.
  EXPECT_EQ(hash_leader_groups({"/0", "/1", "/2", "/3"}, {a, std::nullopt, a, b}, 0, ExifFeatures{{{}, {}, {}, {}}, {{}, {}, {}, {}}}, {}, r2),
            (Groups{{"/0", "/2"}}));
  // Hashes of different lengths are never compared.
  auto r3 = quiet();
  // Limit 64 would accept any pair of 8-byte hashes, so the differing length alone keeps these two
  // apart.
  EXPECT_TRUE(hash_leader_groups({"/0", "/1"}, {a, std::vector<uint8_t>(4, 0)}, 64, ExifFeatures{{{}, {}}, {{}, {}}}, {}, r3).empty());
}

TEST(CaptureTimeGrouping, ChainsWithinTheWindow) {
  // Ten o'clock in seconds after midnight, 10 * 3600. The sweep works on differences, so no date
  // is needed.
  const int64_t t10 = 36000;
  struct Case {
    std::vector<std::optional<int64_t>> times;
    int64_t window;
    Groups want;
  };
  // Neighbours in time are linked and links chain: in the first case photos 0 and 2 are 480
  // seconds apart, more than the 300 allowed, and still meet through photo 1. The fifth case is
  // given out of time order, yet its group lists photo 0 first, since members keep the order of
  // the input. In the last case the gap of 61 seconds splits two pairs.
  const std::vector<Case> cases = {
      {{t10, t10 + 240, t10 + 480}, 300, {{"/0", "/1", "/2"}}},  // 10:00, 10:04, 10:08 chained
      {{t10, t10 + 360}, 300, {}},                              // 10:00 and 10:06
      {{t10, t10 + 300}, 300, {{"/0", "/1"}}},                  // exactly the window
      {{t10, t10 + 301}, 300, {}},                              // one second more
      {{t10 + 60, std::nullopt, t10}, 60, {{"/0", "/2"}}},      // no time stays alone
      {{t10, t10, t10 + 61, t10 + 61}, 60, {{"/0", "/1"}, {"/2", "/3"}}},
  };
  for (const auto& c : cases) {
    std::vector<fs::path> paths;
    for (size_t i = 0; i < c.times.size(); ++i) paths.push_back("/" + std::to_string(i));
    ExifFeatures f{c.times, std::vector<std::optional<GeoPosition>>(c.times.size())};
    auto reporter = quiet();
    EXPECT_EQ(capture_time_groups(paths, f, c.window, {}, reporter), c.want);
  }
}

TEST(CaptureTimeGrouping, RadiusIsAnExtraCondition) {
  const GeoPosition here{35, 139}, far{36, 139};
  // In time order photo 1 lies between the other two but is one degree of latitude away, about 111
  // km. Photos 0 and 2 are 20 seconds apart at the same place, so the sweep has to look past a
  // neighbour that fails the radius and not stop there.
  ExifFeatures f{{0, 10, 20}, {here, far, here}};
  auto reporter = quiet();
  const PairConditions radius{.radius_present = true, .radius_meters = 100};
  EXPECT_EQ(capture_time_groups({"/0", "/1", "/2"}, f, 60, radius, reporter), (Groups{{"/0", "/2"}}));
}

TEST(GpsGrouping, PairsAroundTheRadiusAndBrokenCoordinates) {
  // Degrees of latitude for one metre on a sphere of radius 6371000 m: one degree is about 111195
  // m. Moving along a meridian keeps the distance independent of the longitude.
  const double per_metre = 1.0 / (6371000.0 * 0.017453292519943295);
  const GeoPosition o{35, 139};
  struct Case {
    std::vector<std::optional<GeoPosition>> positions;
    double radius;
    Groups want;
  };
  // 9.99 and 10.01 metres leave room for rounding on both sides of the limit. The pair of two
  // broken coordinates shows that equal bad values do not count as the same place, even with the
  // largest radius.
  const std::vector<Case> cases = {
      {{o, GeoPosition{35 + 9.99 * per_metre, 139}}, 10, {{"/0", "/1"}}},
      {{o, GeoPosition{35 + 10.01 * per_metre, 139}}, 10, {}},
      {{o, std::nullopt, o}, 1, {{"/0", "/2"}}},
      // Chained: 0-1 and 1-2 within 10 m, 0-2 not.
      {{o, GeoPosition{35 + 8 * per_metre, 139}, GeoPosition{35 + 16 * per_metre, 139}}, 10, {{"/0", "/1", "/2"}}},
      // A coordinate that is not a number never joins.
      {{o, GeoPosition{std::nan(""), 139}}, 99999, {}},
      {{GeoPosition{std::nan(""), 139}, GeoPosition{std::nan(""), 139}}, 99999, {}},
  };
  for (const auto& c : cases) {
    std::vector<fs::path> paths;
    for (size_t i = 0; i < c.positions.size(); ++i) paths.push_back("/" + std::to_string(i));
    ExifFeatures f{std::vector<std::optional<int64_t>>(c.positions.size()), c.positions};
    auto reporter = quiet();
    EXPECT_EQ(gps_groups(paths, f, c.radius, {}, reporter), c.want);
  }
  // With a window, both need times within it.
  ExifFeatures f{{0, 100, std::nullopt}, {o, o, o}};
  auto reporter = quiet();
  const PairConditions window{.time_window_present = true, .time_window_seconds = 50};
  // All three photos share one place, so the window alone decides: 0 and 1 are 100 seconds apart,
  // more than 50, and photo 2 has no time.
  EXPECT_TRUE(gps_groups({"/0", "/1", "/2"}, f, 10, window, reporter).empty());
}

class RunTest : public SimilarityTest {
 protected:
  // The result has three outcomes: an error text, no value for a cancelled run, or the groups,
  // which may be empty. Tests therefore check the result first and the optional inside it second.
  Result<std::optional<Groups>> run(const std::vector<fs::path>& paths, SimilarGroupOptions options = {},
                                    CancelFlag cancel = new_cancel_flag()) {
    // A new log for each run, so log_->sent holds the values of the latest run and may start again
    // at 0.
    log_ = std::make_unique<ProgressLog>();
    return group_similar_images_task(paths, options, log_->callback(), cancel);
  }
  std::vector<std::string> texts(const std::vector<fs::path>& p) {
    std::vector<std::string> out;
    for (const auto& x : p) out.push_back(x.native());
    return out;
  }
  std::unique_ptr<ProgressLog> log_;
};

TEST_F(RunTest, BurstsGroupedStrictProgressEndingAt100) {
  std::vector<fs::path> paths = {
      scene("a1.jpg", 10), scene("b1.jpg", 20), scene("a2.jpg", 10, {.shift_x = 0.01, .noise_seed = 1}),
      scene("c.jpg", 30), scene("a3.jpg", 10, {.gain = 1.15, .noise_seed = 2}), scene("b2.jpg", 20, {.noise_seed = 3}, 240, 180),
  };
  auto r = run(paths);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(*r);
  // Groups follow their first member in the input and members keep the input order. The scene that
  // occurs once, c.jpg, is in no group, and b2.jpg matches b1.jpg although it is drawn at another
  // size.
  const Groups want = {{paths[0].native(), paths[2].native(), paths[4].native()}, {paths[1].native(), paths[5].native()}};
  EXPECT_EQ(**r, want);
  ASSERT_GE(log_->sent.size(), 3u);
  EXPECT_EQ(log_->sent.front(), 0);
  EXPECT_EQ(log_->sent.back(), 100);
  for (size_t i = 1; i < log_->sent.size(); ++i) EXPECT_LT(log_->sent[i - 1], log_->sent[i]);
}

TEST_F(RunTest, FewOrUndecodablePhotos) {
  const auto good = scene("good.jpg", 1);
  const auto bad1 = write("bad1.jpg", {'x'});
  const auto bad2 = write("bad2.png", {'y'});
  struct Case {
    std::vector<fs::path> paths;
    std::optional<std::string> error;
  };
  // The error text carries the number of photos between its two fixed parts, here 2.
  const std::string none_of_two = std::string(texts::kHashFailedHead) + "2" + std::string(texts::kNoneOfTail);
  // Not one of several photos being decodable is an error, but one good photo among them is enough
  // for an empty answer. A single photo has nothing to be compared with, so even an undecodable
  // one gives an empty answer and no error.
  const std::vector<Case> cases = {
      {{}, std::nullopt}, {{good}, std::nullopt}, {{good, bad1}, std::nullopt}, {{bad1, bad2}, none_of_two},
      {{bad1}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = run(c.paths);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
      EXPECT_NE(log_->sent.back(), 100);
    } else {
      ASSERT_TRUE(r) << r.error();
      ASSERT_TRUE(*r);
      EXPECT_TRUE((*r)->empty());
    }
  }
}

TEST_F(RunTest, EmptyInputInEveryModeButTheMissingModels) {
  for (std::string name : {"dHash", "aHash", "pHash", "wHash", "exact", "exifDateTime", "exifGps"}) {
    SimilarGroupOptions o;
    o.algorithm = name;
    auto r = run({}, o);
    ASSERT_TRUE(r) << name << ": " << r.error();
    EXPECT_TRUE(*r && (*r)->empty()) << name;
  }
  // The two model modes report their missing model even for an empty list, so the check for the
  // model comes before the shortcut for no photos.
  SimilarGroupOptions ai;
  ai.algorithm = "aiCosine";
  auto r = run({}, ai);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), texts::kMobileNetMissing);
  ai.algorithm = "dinoV2SmallCosine";
  r = run({}, ai);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), texts::kDinoMissing);
}

TEST_F(RunTest, CancelBeforeStartAnswersNullWithoutProgress) {
  auto cancel = new_cancel_flag();
  cancel->store(true);
  auto r = run({scene("a.jpg", 1), scene("b.jpg", 1)}, {}, cancel);
  // Cancelling is not an error: the call succeeds and the optional inside is empty.
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_TRUE(log_->sent.empty());
}

TEST_F(RunTest, CancelDuringHashingAnswersNullAndSavesTheCache) {
  std::vector<fs::path> paths;
  for (int i = 0; i < 24; ++i) paths.push_back(scene("s" + std::to_string(i) + ".jpg", uint64_t(i % 3), {}, 640, 480));
  auto cancel = new_cancel_flag();
  std::vector<int> sent;
  // Called directly and not through run(), because the callback itself has to set the flag. That
  // stops the run from inside, at the first value of 10 or more.
  auto r = group_similar_images_task(
      paths, {},
      [&](uint8_t p) {
        sent.push_back(p);
        if (p >= 10) cancel->store(true);
      },
      cancel);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  // Hashing ends at 70, so a last value below it shows that the run stopped while photos were
  // still being hashed. The hashes made until then are written all the same, which the file
  // checked next proves.
  EXPECT_LT(sent.back(), 70);
  EXPECT_TRUE(fs::exists(photos_ / "tarvilo" / "hashes.json"));
}

TEST_F(RunTest, ExactModeSamePixelsAcrossLosslessFormats) {
  // The fixtures draw the same pattern in every format.
  const auto png = write("a.png", fixtures::make_png({.width = 64, .height = 48}));
  const auto webp = write("a.webp", fixtures::make_webp({.width = 64, .height = 48, .lossless = true}));
  const auto lossy = write("lossy.webp", fixtures::make_webp({.width = 64, .height = 48}));
  const auto jpeg = write("a.jpg", fixtures::make_jpeg({.width = 64, .height = 48, .quality = 100}));
  const auto small = write("small.png", fixtures::make_png({.width = 32, .height = 24}));
  // The channel count alone would not keep this file out of the PNG's group: PixelHash below shows
  // that RGB and opaque RGBA pixels hash alike.
  const auto rgba = write("rgba.png", fixtures::make_png({.width = 64, .height = 48, .channels = 4}));
  // A TIFF is read from its own pixels, not its display preview (a JPEG).
  const auto tiff = write("a.tiff", fixtures::make_tiff({.width = 64, .height = 48}));
  // These bytes are no image, so there are no pixels to hash. The two files still form a group
  // because their contents are identical.
  const auto junk1 = write("junk1.jpg", {'s', 'a', 'm', 'e'});
  const auto junk2 = write("junk2.jpg", {'s', 'a', 'm', 'e'});
  SimilarGroupOptions exact;
  exact.algorithm = "exact";
  // The TIFF comes before the lossless WebP here, and the expected group lists them in that order.
  // The lossy WebP and the JPEG stay apart even at quality 100, since their decoded pixels differ
  // from the original.
  auto r = run({png, lossy, jpeg, small, tiff, junk1, webp, junk2, rgba}, exact);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(*r);
  EXPECT_EQ(**r, (Groups{{png.native(), tiff.native(), webp.native()}, {junk1.native(), junk2.native()}}));
  EXPECT_EQ(log_->sent.back(), 100);
  // No display preview was produced for the TIFF.
  EXPECT_TRUE(cache_files().empty());
}

// A little-endian RGB TIFF of one strip holding `samples` as they are, 8 or
// 16 bits each.
fixtures::Bytes rgb_tiff(uint32_t width, uint32_t height, int bits, const std::vector<uint16_t>& samples) {
  fixtures::Bytes data;
  for (uint16_t v : samples) {
    // The low byte goes first, as the little-endian file needs; an 8-bit sample is that byte
    // alone.
    data.push_back(uint8_t(v));
    if (bits == 16) data.push_back(uint8_t(v >> 8));
  }
  exif::WriterIfd ifd;
  ifd.add_long(256, {width});
  ifd.add_long(257, {height});
  ifd.add_short(258, {uint16_t(bits), uint16_t(bits), uint16_t(bits)});
  // Compression 1 is none and photometric 2 is RGB, so a decoder gets the samples back unchanged.
  // Rows per strip equal to the height makes the whole picture one strip.
  ifd.add_short(259, {1});
  ifd.add_short(262, {2});
  ifd.add_short(277, {3});
  ifd.add_long(278, {height});
  ifd.add_blobs(273, 279, {data});
  return *exif::write_tiff({ifd}, exif::ByteOrder::little);
}

fixtures::Bytes rgb_png(uint32_t width, uint32_t height, int bits, const std::vector<uint16_t>& samples) {
  codecs::Image img{.width = width, .height = height, .channels = 3, .bit_depth = uint8_t(bits)};
  // The pixel buffer counts bytes, so 16-bit samples need twice the room: 576 samples take 1152
  // bytes. It must have this size before samples16() is written through.
  img.pixels.resize(samples.size() * size_t(bits / 8));
  for (size_t i = 0; i < samples.size(); ++i) {
    if (bits == 16) img.samples16()[i] = samples[i];
    else img.pixels[i] = uint8_t(samples[i]);
  }
  return *codecs::encode_png(img);
}

// "Exact" is identity of pixels: files that differ in one sample, or only
// in the lowest bit of a 16-bit one, stay apart; copies and lossless
// re-saves of one picture, also at another depth, group together.
TEST_F(RunTest, ExactModeGroupsIdenticalPixelsOnly) {
  std::vector<uint16_t> eight(16 * 12 * 3), deep(16 * 12 * 3);
  for (size_t i = 0; i < eight.size(); ++i) {
    eight[i] = uint16_t(20 + (i * 7) % 211);
    deep[i] = uint16_t(1000 + i * 97);  // not all multiples of 257
  }
  // The copies are taken before sample 40 is changed, so each list gets its own value there
  // further down. The widened list would otherwise keep 89 * 257 at that place and no longer match
  // the 8-bit picture.
  std::vector<uint16_t> one_pixel = eight, lowest_bit = deep, widened = eight;
  eight[40] = 230;
  one_pixel[40] = 231;
  lowest_bit[41] ^= 1;
  // Multiplying by 257 repeats the byte in both halves, 0x14 to 0x1414, and maps 255 to 65535. It
  // is the exact 16-bit form of an 8-bit sample.
  for (auto& v : widened) v = uint16_t(v * 257);
  widened[40] = 230 * 257;
  struct Photo {
    std::string name;
    fixtures::Bytes bytes;
  };
  const std::vector<Photo> photos = {
      {"t230.tif", rgb_tiff(16, 12, 8, eight)},        // 0
      {"t231.tif", rgb_tiff(16, 12, 8, one_pixel)},    // 1
      {"d.png", rgb_png(16, 12, 16, deep)},            // 2
      {"d_bit.png", rgb_png(16, 12, 16, lowest_bit)},  // 3
      {"d_copy.png", rgb_png(16, 12, 16, deep)},       // 4: byte for byte d.png
      {"d.tif", rgb_tiff(16, 12, 16, deep)},           // 5: d.png re-saved as TIFF
      {"t230.png", rgb_png(16, 12, 8, eight)},         // 6: t230.tif re-saved as PNG
      {"t230_16.tif", rgb_tiff(16, 12, 16, widened)},  // 7: t230.tif widened to 16 bits
      {"d_bit.tif", rgb_tiff(16, 12, 16, lowest_bit)}, // 8: d_bit.png re-saved
  };
  std::vector<fs::path> paths;
  for (const auto& p : photos) paths.push_back(write(p.name, p.bytes));
  // Makes sure that photo 4 really is a byte-for-byte copy, so the run covers copies as well as
  // re-saves.
  ASSERT_EQ(read_file(paths[2]), read_file(paths[4]));
  SimilarGroupOptions exact;
  exact.algorithm = "exact";
  auto r = run(paths, exact);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(*r);
  // Photo 1 differs from photo 0 in one sample, 231 against 230, and is in no group. Photos 3 and
  // 8 differ from photos 2, 4 and 5 in one lowest bit and form a group of their own.
  EXPECT_EQ(**r, (Groups{{paths[0].native(), paths[6].native(), paths[7].native()},
                         {paths[2].native(), paths[4].native(), paths[5].native()},
                         {paths[3].native(), paths[8].native()}}));
}

TEST_F(RunTest, ExactModeReadsHeifAtItsOwnDepth) {
  if (!fixtures::heif_encoder_available(false)) GTEST_SKIP() << "no HEVC encoder";
  const fixtures::Bytes heic = fixtures::make_heif({.width = 64, .height = 48, .bit_depth = 10});
  const auto a = write("a.heic", heic);
  const auto b = write("b.heic", heic);
  AnalysisContext context{{}, AnalysisPrune{}};
  auto own = codecs::decode_heif(heic);
  ASSERT_TRUE(own) << own.error();
  // The 10-bit picture must decode to 16-bit samples, or the comparison below would not show
  // whether the hash was made at full depth.
  ASSERT_EQ(own->bit_depth, 16);
  EXPECT_EQ(content_hash(a, context), pixel_hash(*own));
  EXPECT_EQ(content_hash(a, context), content_hash(b, context));
}

TEST(PixelHash, SizeAndRgbaBytes) {
  codecs::Image grey;
  grey.width = 2;
  grey.height = 1;
  grey.channels = 1;
  grey.pixels = {10, 20};
  codecs::Image rgb = grey;
  rgb.channels = 3;
  rgb.pixels = {10, 10, 10, 20, 20, 20};
  codecs::Image rgba = grey;
  rgba.channels = 4;
  rgba.pixels = {10, 10, 10, 255, 20, 20, 20, 255};
  EXPECT_EQ(pixel_hash(grey), pixel_hash(rgb));
  EXPECT_EQ(pixel_hash(rgb), pixel_hash(rgba));
  // The same six bytes as one column of two pixels; without width and height in the hash, the two
  // would be equal.
  codecs::Image tall = rgb;
  tall.width = 1;
  tall.height = 2;
  EXPECT_NE(pixel_hash(tall), pixel_hash(rgb)) << "the size is part of the hash";
  // Spells out the hashed bytes: width, height, then four bytes for each pixel, with grey repeated
  // into red, green and blue and a missing alpha taken as 255.
  SipHasher13 h;
  h.write_u32(2);
  h.write_u32(1);
  const uint8_t px[] = {10, 10, 10, 255, 20, 20, 20, 255};
  h.write(px, sizeof px);
  EXPECT_EQ(pixel_hash(rgb), h.finish());
  // 16 bits: 8-bit values widened hash as the 8-bit picture; any other
  // sample keeps all 16 bits, little-endian, alpha 65535.
  codecs::Image wide = rgb;
  wide.bit_depth = 16;
  wide.pixels.resize(12);
  const uint16_t widened[6] = {10 * 257, 10 * 257, 10 * 257, 20 * 257, 20 * 257, 20 * 257};
  std::memcpy(wide.samples16(), widened, sizeof widened);
  EXPECT_EQ(pixel_hash(wide), pixel_hash(rgb));
  // Sample 4 is the green of the second pixel and becomes 0x1415, no longer a multiple of 257.
  // That one sample moves the whole picture to the 16-bit form, so the untouched red 10 is now
  // hashed as 0A 0A.
  wide.samples16()[4] += 1;
  SipHasher13 deep;
  deep.write_u32(2);
  deep.write_u32(1);
  const uint8_t px16[] = {0x0A, 0x0A, 0x0A, 0x0A, 0x0A, 0x0A, 0xFF, 0xFF, 0x14, 0x14, 0x15, 0x14, 0x14, 0x14, 0xFF, 0xFF};
  deep.write(px16, sizeof px16);
  EXPECT_EQ(pixel_hash(wide), deep.finish());
}

TEST_F(RunTest, CaptureTimeModeOverFiles) {
  auto shot = [&](const std::string& name, const std::string& date) {
    return write(name, fixtures::make_jpeg({.width = 32, .height = 24, .exif = fixtures::ExifSpec{.date_time_original = date}}));
  };
  const auto a = shot("a.jpg", "2024:05:01 10:00:00");
  const auto b = shot("b.jpg", "2024:05:01 10:04:00");
  const auto c = shot("c.jpg", "2024:05:01 10:08:00");
  const auto d = shot("d.jpg", "2024:05:01 10:20:00");
  SimilarGroupOptions o;
  o.algorithm = "exifDateTime";
  // Five minutes, a window of 300 seconds. The shots at 10:00, 10:04 and 10:08 chain by gaps of
  // 240 seconds, and the one at 10:20 is 720 seconds after the last of them.
  o.threshold = 5;
  auto r = run({d, c, b, a}, o);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(*r);
  // The files were passed newest first, and the group keeps that order instead of sorting by time.
  EXPECT_EQ(**r, (Groups{{c.native(), b.native(), a.native()}}));
  EXPECT_EQ(log_->sent.front(), 0);
  EXPECT_EQ(log_->sent.back(), 100);
}

}  // namespace
}  // namespace tarvilo::similarity
