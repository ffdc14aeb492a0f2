// Histograms, the generic development preview and the export-support check.
#include <gtest/gtest.h>

#include <numeric>
#include <thread>

#include "export/previews.h"
#include "export/support.h"
#include "export/texts.h"
#include "export_test_util.h"
#include "imaging/codecs/codecs.h"
#if TARVILO_HAS_NIKON
#include "nikon/bridge.h"
#endif

namespace tarvilo::testing {
namespace {

namespace T = export_texts;

// Checks what is computed from a photo without exporting it: histograms, the cached generic RAW
// preview and the table of formats each photo can be exported to. The histogram tests go from bin
// arithmetic on hand-made pixels, through reduction to a fixed size, to compute_histogram on
// files, where a crop selects the counted part. Decode and render counters belong to the whole
// process, so tests take a value before and compare the difference. The support check needs paths
// only and answers with one JSON entry for each.
TEST(Histogram, SixteenBitValuesFallInTheirBins) {
  codecs::Image img{.width = 3, .height = 1, .channels = 3, .bit_depth = 16};
  // Three pixels of three 16-bit samples: 3 x 3 x 2 = 18 bytes.
  img.pixels.resize(18);
  // Samples are interleaved, so red gets 65535, 128, 65535, green 32767, 129, 65535 and blue 0,
  // 385, 65535. 128 and 129 lie on either side of the border between bins 0 and 1.
  const uint16_t v[9] = {65535, 32767, 0, 128, 129, 385, 65535, 65535, 65535};
  std::memcpy(img.samples16(), v, sizeof v);
  const Histogram h = count_histogram(img);
  // (65535 + 128) / 257 is 255 in integers, so the largest sample stays inside the table.
  EXPECT_EQ(h.r[255], 2u);
  EXPECT_EQ(h.r[0], 1u);    // (128 + 128) / 257
  EXPECT_EQ(h.g[127], 1u);  // (32767 + 128) / 257
  EXPECT_EQ(h.g[1], 1u);    // (129 + 128) / 257
  EXPECT_EQ(h.b[0], 1u);
  EXPECT_EQ(h.b[1], 1u);    // (385 + 128) / 257
  // Each channel must add up to the three pixels: no sample is lost or counted twice.
  for (const auto* a : {&h.r, &h.g, &h.b}) EXPECT_EQ(std::accumulate(a->begin(), a->end(), 0u), 3u);
}

TEST(Histogram, ReductionSizes) {
  codecs::Image big{.width = 6000, .height = 4000, .channels = 1, .bit_depth = 8};
  big.pixels.resize(size_t(6000) * 4000);
  // The long edge becomes 512 and the other follows: 4000 x 512 / 6000 = 341.3, cut to 341.
  auto r = reduce_for_histogram(big);
  EXPECT_EQ(r.width, 512u);
  EXPECT_EQ(r.height, 341u);
  codecs::Image small{.width = 300, .height = 200, .channels = 3, .bit_depth = 8};
  small.pixels.resize(300 * 200 * 3);
  // A photo below 512 is enlarged to the same size, so totals do not depend on how large the photo
  // is.
  r = reduce_for_histogram(small);
  EXPECT_EQ(r.width, 512u);
  EXPECT_EQ(r.height, 341u);
}

TEST_F(ExportTest, HistogramOfAPhotoCountsEveryPixelAndCachesTheDecode) {
  const auto image = photo("h.png", fixtures::make_png({.width = 300, .height = 200}));
  // Other tests may already have decoded in this process, so only the increase is meaningful.
  const uint64_t before = histogram_decode_count();
  auto plain = compute_histogram(image, std::nullopt);
  ASSERT_TRUE(plain) << plain.error();
  // The 300 x 200 photo is counted at its reduced size, 512 x 341, not at its 60000 stored pixels.
  EXPECT_EQ(std::accumulate(plain->r.begin(), plain->r.end(), 0u), 512u * 341u);
  Sidecar quarter;
  quarter.transform.crop = CropRect{0, 0, 0.5f, 0.5f};
  auto cropped = compute_histogram(image, quarter);
  ASSERT_TRUE(cropped) << cropped.error();
  // Half of 341 rows is 170.5, so the crop may hold 170 or 171 rows of 256 pixels. Either is 128
  // away from the exact quarter, well inside the tolerance.
  EXPECT_NEAR(double(std::accumulate(cropped->g.begin(), cropped->g.end(), 0u)), 512.0 * 341 / 4, 400);
  // The crop is applied to the cached decode, so two histograms of one photo cost one decode.
  EXPECT_EQ(histogram_decode_count(), before + 1);
  const Json j = histogram_to_json(*plain);
  // The JSON keeps the order of insertion, so red comes first.
  EXPECT_EQ(j.begin().key(), "r");
  EXPECT_EQ(j["b"].size(), 256u);
}

// A JPEG's histogram comes from the rows its sample takes, decoded alone:
// the counts are those of the whole decode's sample.
TEST_F(ExportTest, HistogramOfAJpegCountsTheSampleOfItsWholeDecode) {
  struct Case {
    const char* name;
    fixtures::JpegSpec spec;
  };
  // Covers a photo much larger than the sample, one smaller than it, a progressive one and a
  // single-channel one. The grain makes neighbouring rows differ, so taking a wrong row would
  // change the counts.
  const Case cases[] = {
      {"large.jpg", {.width = 2400, .height = 1601, .grain = 20}},
      {"small.jpg", {.width = 300, .height = 200, .grain = 20}},
      {"progressive.jpg", {.width = 1200, .height = 900, .progressive = true, .grain = 20}},
      {"grey.jpg", {.width = 900, .height = 1300, .color = fixtures::JpegColor::grey}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto image = photo(c.name, fixtures::make_jpeg(c.spec));
    auto whole = codecs::decode_file(image);
    ASSERT_TRUE(whole) << whole.error();
    // The expected value takes the plain way, decoding everything and then reducing, and the
    // counts must match it exactly, not nearly.
    const Histogram want = count_histogram(reduce_for_histogram(*whole));
    auto got = compute_histogram(image, std::nullopt);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->r, want.r);
    EXPECT_EQ(got->g, want.g);
    EXPECT_EQ(got->b, want.b);
  }
}

// A portrait NEF whose embedded preview is stored on its side: its left
// half (black) is the top of the upright picture, its right half (white)
// the bottom. The neutral histogram counts the picture as it is seen.
TEST_F(ExportTest, HistogramOfAPortraitNefCountsTheUprightPicture) {
#if TARVILO_HAS_NIKON
  replace_nikon_sdk_dir_for_tests(root_ / "no-sdk");  // the neutral path needs no helper
#endif
  codecs::Image stored{.width = 1200, .height = 800, .channels = 3, .bit_depth = 8};
  stored.pixels.resize(size_t(1200) * 800 * 3);
  for (uint32_t y = 0; y < 800; ++y)
    for (uint32_t x = 0; x < 1200; ++x)
      for (int c = 0; c < 3; ++c) stored.pixels[(size_t(y) * 1200 + x) * 3 + c] = x < 600 ? 0 : 255;
  // The NEF carries this JPEG as its preview, and the histogram is expected to come from it.
  auto preview = codecs::encode_jpeg(stored, {.quality = 95});
  ASSERT_TRUE(preview);
  fixtures::ExifSpec portrait;
  portrait.orientation = 6;
  const auto nef = photo("DSC_0001.NEF", fixtures::make_nef(portrait, {*preview}));
  Sidecar top;
  top.transform.crop = CropRect{0, 0, 1.0f, 0.5f};
  Sidecar bottom;
  bottom.transform.crop = CropRect{0, 0.5f, 1.0f, 0.5f};
  // Upright, each crop is a single colour. Without the turn, a top or bottom half of the stored
  // picture would be half black and half white.
  for (const auto& [record, dark] : {std::pair{top, true}, std::pair{bottom, false}}) {
    auto h = compute_histogram(nef, record);
    ASSERT_TRUE(h) << h.error();
    const uint32_t total = std::accumulate(h->g.begin(), h->g.end(), 0u);
    // Upright 341 x 512: half of it, whole rows.
    EXPECT_EQ(total, 341u * 256u);
    // The outer 32 bins stand for black and white, as JPEG compression shifts values a little near
    // the edge.
    const uint32_t black = std::accumulate(h->g.begin(), h->g.begin() + 32, 0u);
    const uint32_t white = std::accumulate(h->g.end() - 32, h->g.end(), 0u);
    EXPECT_EQ(dark ? black : white, total) << (dark ? "top" : "bottom");
  }
}

TEST_F(ExportTest, GenericPreviewRendersOnceUnderConcurrentRequests) {
  const auto raw = photo("cfa.dng", fixtures::make_dng_cfa(64, 48, {}));
  Develop d;
  d.exposure = 9;  // clamped by normalisation
  const uint64_t before = generic_preview_render_count();
  // Preset to failures, so a thread that stored nothing fails the check below.
  std::vector<Result<fs::path>> results(8, fail(std::string("not run")));
  std::vector<std::thread> threads;
  // All eight ask for the same preview at once: one renders, and the others must end up with the
  // same path.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { results[i] = develop_generic_preview(raw, d, std::nullopt, CacheLimits{}); });
  for (auto& t : threads) t.join();
  for (auto& r : results) {
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, *results[0]);
  }
  EXPECT_EQ(generic_preview_render_count(), before + 1);
  EXPECT_EQ(results[0]->filename().string().rfind("generic-preview-", 0), 0u);
  // The path handed out is the finished file, not the temporary it was written to.
  EXPECT_FALSE(results[0]->filename().string().ends_with(".tmp"));
  auto decoded = codecs::decode_file(*results[0]);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->channels, 3);
  // A default transform and none give the same file.
  auto again = develop_generic_preview(raw, d, Transform{}, CacheLimits{});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *results[0]);
  Develop clamped;
  clamped.exposure = 5;
  auto same = develop_generic_preview(raw, clamped, std::nullopt, CacheLimits{});
  // Both outcomes are accepted, but they must be consistent: the same path means no further
  // render, a different path exactly one more.
  EXPECT_EQ(generic_preview_render_count(), before + 1 + (*same == *results[0] ? 0 : 1));
  const auto jpeg = photo("x.jpg", camera_jpeg(8, 8));
  // A JPEG is outside the generic RAW development and is refused with a text, not rendered.
  EXPECT_EQ(develop_generic_preview(jpeg, d, std::nullopt, CacheLimits{}).error(), "汎用現像の対象外です。");
}

TEST_F(ExportTest, SupportCheckReasons) {
#if TARVILO_HAS_NIKON
  replace_nikon_sdk_dir_for_tests(root_ / "no-sdk");
#endif
  const auto cmyk = photo("c.jpg", fixtures::make_jpeg({.width = 8, .height = 8, .color = fixtures::JpegColor::cmyk}));
  const auto text = photo("photo.txt", Bytes{'h', 'i'});
  const auto ok = photo("ok.png", fixtures::make_png({.width = 8, .height = 8}));
  // Without the helper a NEF cannot be exported in any format, even though its embedded preview is
  // readable.
  const auto nef = photo("n.NEF", fixtures::make_nef({}, {camera_jpeg(16, 16)}));
  const auto bad_raw = photo("bad.cr2", Bytes(64, 1));
  // Entries are checked by position, so the order matters; ok.png stands in it twice.
  const std::vector<std::string> paths = {(photos_ / "missing.jpg").string(), photos_.string(), cmyk.string(),
                                          text.string(), ok.string(), nef.string(), bad_raw.string(), ok.string()};
  const Json out = check_export_support(paths);
  ASSERT_EQ(out.size(), paths.size());
  // Five is every export format: a missing file is refused for each of them, with the reason
  // stored under the format's id.
  EXPECT_EQ(out[0]["unavailable"].size(), 5u);
  EXPECT_EQ(out[0]["unavailable"]["png"].get<std::string>().rfind(std::string(T::kUnreadable), 0), 0u);
  EXPECT_EQ(out[1]["unavailable"]["tiff16"], std::string(T::kNotAFile));
  // CMYK rules out only the JPEG export; the other four formats stay available.
  EXPECT_EQ(out[2]["unavailable"].size(), 1u);
  EXPECT_EQ(out[2]["unavailable"]["jpeg"], std::string(T::kCmykJpeg));
  EXPECT_EQ(out[3]["unavailable"].size(), 1u);
  EXPECT_TRUE(out[4]["unavailable"].empty());
  EXPECT_EQ(out[5]["unavailable"].size(), 5u);
  EXPECT_EQ(out[6]["unavailable"].size(), 5u);
  // A repeated path gets its own entry with the same content, so results can be matched to the
  // paths by index.
  EXPECT_EQ(out[7], out[4]);
  EXPECT_EQ(out[4].begin().key(), "imagePath");
  // No paths give an empty array, not null.
  EXPECT_EQ(check_export_support({}), Json::array());
}

}  // namespace
}  // namespace tarvilo::testing
