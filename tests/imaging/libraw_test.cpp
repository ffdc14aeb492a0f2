// The LibRaw development: the shim's texts, the cached development file, the
// serialisation of LibRaw work and the display fallback built on it.
#include "imaging/libraw_develop.h"

#include <thread>

#include "imaging/jpeg_segments.h"
#include "imaging/raw.h"
#include "imaging/raw_display.h"
#include "imaging/texts.h"
#include "imaging_test_util.h"

namespace tarvilo::testing {
namespace {

// The tests run develop_generic_raw, libraw_develop and raw_preview over generated files in the
// photo folder of the running test, then feed small hand-built sample arrays to raster_to_srgb8.
// The two concurrency tests, the probe test and the reuse test read libraw_development_count
// before and after the step they watch and compare the two, so developments made earlier in the
// same process do not matter. Cached results show up as equal paths and as the number of files in
// the cache folder.
class Libraw : public ImagingTest {};

// One refused file name with the texts of both entry points, which word the same refusal
// differently. PrintTo is found by GoogleTest through argument lookup, so a failure prints the
// row's name instead of a dump of its bytes.
struct RefusalCase {
  std::string name;
  std::string file_name;
  std::string develop_text;  // develop_generic_raw
  std::string libraw_text;   // libraw_develop
  friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
};

class Refusals : public Libraw, public ::testing::WithParamInterface<RefusalCase> {};

// The content is the same generated CFA DNG in all three rows, so the refusal must come from the
// file name. The rows mix "NEF" and "nrw", which also covers both letter cases.
TEST_P(Refusals, AnswerTheirTexts) {
  const auto& c = GetParam();
  auto p = photo(c.file_name, fixtures::make_dng_cfa(32, 24, {}));
  auto dev = develop_generic_raw(p);
  ASSERT_FALSE(dev);
  EXPECT_EQ(dev.error(), c.develop_text);
  auto lib = libraw_develop(p, false);
  ASSERT_FALSE(lib);
  EXPECT_EQ(lib.error(), c.libraw_text);
}

INSTANTIATE_TEST_SUITE_P(Table, Refusals,
                         ::testing::Values(RefusalCase{"nef", "a.NEF", "汎用現像の対象外です。",
                                                       "汎用現像の対象はNikon NEF/NRW以外のRAWです。"},
                                           RefusalCase{"nrw", "a.nrw", "汎用現像の対象外です。",
                                                       "汎用現像の対象はNikon NEF/NRW以外のRAWです。"},
                                           RefusalCase{"jpeg", "a.jpg", "汎用現像の対象外です。",
                                                       "汎用現像の対象はNikon NEF/NRW以外のRAWです。"}),
                         [](const auto& info) { return info.param.name; });

// The extension passes the check that refuses NEF and JPEG names, so the error comes from opening
// the file. develop_generic_raw hands on the bare system text, while libraw_develop puts its own
// words in front.
TEST_F(Libraw, MissingFileTexts) {
  const auto p = photos_ / "gone.dng";
  auto dev = develop_generic_raw(p);
  ASSERT_FALSE(dev);
  EXPECT_EQ(dev.error(), "No such file or directory (os error 2)");
  auto lib = libraw_develop(p, false);
  ASSERT_FALSE(lib);
  EXPECT_EQ(lib.error(), "RAWを読み込めません: No such file or directory (os error 2)");
}

// The .cr2 name is accepted and the 4096 equal bytes reach LibRaw. Both modes must give the same
// text, which shows that a probe opens the file as well.
TEST_F(Libraw, UnreadableDataGivesLibrawsMessage) {
  auto p = photo("junk.cr2", Bytes(4096, 0x5A));
  for (bool probe : {true, false}) {
    auto lib = libraw_develop(p, probe);
    ASSERT_FALSE(lib);
    EXPECT_EQ(lib.error(), "このRAWの現像には対応できません: Unsupported file format or not RAW file") << lib.error();
  }
}

TEST_F(Libraw, ProbeOpensWithoutDeveloping) {
  auto p = photo("cfa.dng", fixtures::make_dng_cfa(64, 48, {}));
  const auto before = libraw_development_count();
  auto probe = libraw_develop(p, true);
  ASSERT_TRUE(probe) << probe.error();
  // The answer has two layers: the outer result says that the file could be opened, the inner
  // optional holds the image. A successful probe is therefore true outside and empty inside.
  EXPECT_FALSE(probe->has_value());
  EXPECT_EQ(libraw_development_count(), before);
}

TEST_F(Libraw, DevelopsACfaDngTo16BitRgb) {
  auto p = photo("cfa.dng", fixtures::make_dng_cfa(64, 48, {}));
  auto img = libraw_develop(p, false);
  ASSERT_TRUE(img) << img.error();
  ASSERT_TRUE(img->has_value());
  // Three samples per pixel: a 64 by 48 image would need 9216. The cast to size_t makes the
  // multiplication run in the wide type instead of 32 bits.
  EXPECT_EQ((*img)->samples.size(), size_t((*img)->width) * (*img)->height * 3);
  EXPECT_GT((*img)->width, 0u);
}

TEST_F(Libraw, ConcurrentRequestsDevelopOnce) {
  auto p = photo("shared.dng", fixtures::make_dng_cfa(96, 64, {}));
  const auto before = libraw_development_count();
  // The vector gets its full size before the threads start, so it does not reallocate and each
  // thread writes its own element. The elements are read after the joins, so no lock is needed.
  std::vector<Result<std::filesystem::path>> results(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i) threads.emplace_back([&, i] { results[i] = develop_generic_raw(p); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, *results[0]);
  }
  // Eight callers but a difference of one: the other seven must have been answered from the file
  // that the first development stored.
  EXPECT_EQ(libraw_development_count() - before, 1u);
  // rfind with start position 0 can match at the beginning alone, so this is a test for a prefix.
  EXPECT_EQ(results[0]->filename().string().rfind("generic-raw-", 0), 0u);
  EXPECT_EQ(results[0]->extension(), ".png");
}

// A DNG without any embedded JPEG: the display preview is its LibRaw
// development, made once for many concurrent callers.
TEST_F(Libraw, DisplayFallbackForConcurrentPreviewRequests) {
  // The source states orientation 6, so the missing segment checked at the end shows that the tag
  // is not carried over to a developed preview.
  auto p = photo("only-raw.dng", fixtures::make_dng_cfa(96, 64, oriented(6)));
  const auto before = libraw_development_count();
  std::vector<Result<std::filesystem::path>> results(8);
  std::vector<std::thread> threads;
  PreviewOptions o;
  // A prune could remove products from the cache folder before they are counted below.
  o.prune_after = false;
  for (size_t i = 0; i < results.size(); ++i) threads.emplace_back([&, i] { results[i] = raw_preview(p, o); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, *results[0]);
  }
  EXPECT_EQ(libraw_development_count() - before, 1u);
  // One preview JPEG and one development PNG.
  EXPECT_EQ(cache_files().size(), 2u);
  // Stored as LibRaw produced it: no orientation segment.
  auto parsed = parse_jpeg_segments(span_of(read_bytes(*results[0])));
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(find_exif_segment(*parsed));
}

TEST_F(Libraw, ExistingDevelopmentIsConvertedWithoutLibraw) {
  auto p = photo("again.dng", fixtures::make_dng_cfa(64, 48, {}));
  ASSERT_TRUE(develop_generic_raw(p));
  // Read after the first development, so the comparison covers raw_preview alone. It has to find
  // the stored PNG and make its JPEG from that.
  const auto before = libraw_development_count();
  PreviewOptions o;
  o.prune_after = false;
  auto preview = raw_preview(p, o);
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ(libraw_development_count(), before);
}

TEST_F(Libraw, NikonFallbackReportsTheDecoder) {
  // The generated NEF's sensor data is not a camera LibRaw knows.
  auto p = photo("small.nef", fixtures::make_nef({}, {jpeg_of(160, 120)}));
  // The embedded JPEG is 160 pixels wide, below the 1000 that a NEF preview needs, so raw_preview
  // passes it over and goes on to development.
  PreviewOptions o;
  o.prune_after = false;
  auto got = raw_preview(p, o);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().rfind(std::string(texts::kRawDecode), 0), 0u) << got.error();
}

// ---- raster_to_srgb8 ----------------------------------------------------------

RawRaster raster(uint32_t w, uint32_t h, uint32_t cpp, std::vector<uint16_t> samples) {
  RawRaster r;
  r.width = w;
  r.height = h;
  r.cpp = cpp;
  // With black 0, white 1000 and neutral white balance a sample is simply divided by 1000: 500
  // becomes 0.5. Tests override single fields of the returned raster.
  r.black = {0, 0, 0, 0};
  r.white = {1000, 1000, 1000, 1000};
  r.wb = {1, 1, 1, 1};
  r.samples = std::move(samples);
  return r;
}

// The second pixel is twice the white level, 2.0 after scaling, and must give the same 243 as the
// first one at 1.0, so values above white are clipped.
TEST(RasterToSrgb8, AllWhiteBecomes243) {
  auto out = raster_to_srgb8(raster(2, 1, 3, {1000, 1000, 1000, 2000, 2000, 2000}));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, (std::vector<uint8_t>{243, 243, 243, 243, 243, 243}));
}

TEST(RasterToSrgb8, BlackLevelsAndEqualLevels) {
  auto r = raster(2, 1, 3, {5, 5, 5, 0, 0, 0});
  r.black = {10, 10, 10, 10};
  auto out = raster_to_srgb8(r);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, (std::vector<uint8_t>(6, 0))) << "at or below black: 0, and a dark raster is not brightened";
  // White equal to black divides by 1: any sample above is 1.
  auto e = raster(1, 1, 3, {11, 11, 11});
  e.black = {10, 10, 10, 10};
  // The range is 10 - 10 = 0. Divided by 1 instead, the sample gives (11 - 10) / 1 = 1.0, the same
  // full value as a sample of 1000 above, hence 243 again.
  e.white = {10, 10, 10, 10};
  auto eo = raster_to_srgb8(e);
  ASSERT_TRUE(eo);
  EXPECT_EQ(*eo, (std::vector<uint8_t>{243, 243, 243}));
}

TEST(RasterToSrgb8, ZeroWhiteBalanceActsAsOne) {
  auto r = raster(1, 1, 3, {1000, 1000, 1000});
  // Used as plain factors, zeros would turn the picture black. The expected 243 equals the result
  // with factors of 1.
  r.wb = {0, 0, 0, 0};
  auto out = raster_to_srgb8(r);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, (std::vector<uint8_t>{243, 243, 243}));
}

TEST(RasterToSrgb8, NoWholePixelIsAnError) {
  // Three channels are declared but two samples are given, so not one pixel is complete. The
  // wording of this error is left open; it just has to exist.
  auto out = raster_to_srgb8(raster(1, 1, 3, {1, 2}));
  ASSERT_FALSE(out);
  EXPECT_FALSE(out.error().empty());
  // Here the single sample does complete a one-channel pixel, so the refusal is about the channel
  // count.
  auto mono = raster_to_srgb8(raster(1, 1, 1, {1}));
  ASSERT_FALSE(mono);
  EXPECT_EQ(mono.error(), "Unsupported channels-per-pixel: 1");
}

}  // namespace
}  // namespace tarvilo::testing
