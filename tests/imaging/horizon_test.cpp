// Horizon detection on generated pictures: level and tilted horizons, a
// tilt beyond the range, verticals that win over a horizon, flat pictures,
// thin strips, undecodable files and EXIF orientation.
#include "imaging/horizon.h"

#include <cmath>

#include "fixtures/analysis_photos.h"
#include "imaging/codecs/codecs.h"
#include "imaging_test_util.h"

namespace tarvilo::testing {
namespace {

class Horizon : public ImagingTest {
 protected:
  static constexpr CacheLimits kLimits{2048, 30};
  std::optional<double> angle_of(const std::string& name, const Bytes& bytes) {
    auto got = detect_horizon(photo(name, bytes), kLimits);
    EXPECT_TRUE(got) << (got ? "" : got.error());
    return got ? *got : std::nullopt;
  }
};

TEST_F(Horizon, TiltedHorizonsAnswerTheCorrection) {
  struct Case {
    double tilt;  // clockwise on screen
    double want;
  };
  for (const Case& c : {Case{0, 0}, Case{2, -2}, Case{-2, 2}, Case{1.3, -1.3}}) {
    auto got = angle_of("h.png", fixtures::horizon_png(1600, 1000, c.tilt));
    ASSERT_TRUE(got) << c.tilt;
    EXPECT_NEAR(*got, c.want, 0.1) << c.tilt;
    EXPECT_FALSE(std::signbit(*got) && *got == 0) << "negative zero";
  }
}

TEST_F(Horizon, BeyondThreeDegreesIsNull) {
  EXPECT_FALSE(angle_of("h5.png", fixtures::horizon_png(1600, 1000, 5)));
  EXPECT_FALSE(angle_of("h-5.png", fixtures::horizon_png(1600, 1000, -5)));
}

TEST_F(Horizon, VerticalsWinOverAHorizon) {
  auto got = angle_of("poles.png", fixtures::poles_png(1600, 1000, 1.5, -2.5));
  ASSERT_TRUE(got);
  EXPECT_NEAR(*got, -1.5, 0.1);
  auto other = angle_of("poles2.png", fixtures::poles_png(1000, 1400, -2, 2.8));
  ASSERT_TRUE(other);
  EXPECT_NEAR(*other, 2.0, 0.1);
}

TEST_F(Horizon, FlatStripAndUndecodable) {
  fixtures::PngSpec flat;
  flat.width = 400;
  flat.height = 300;
  std::vector<uint8_t> grey(400 * 300 * 3, 120);
  EXPECT_FALSE(angle_of("flat.png", fixtures::rgb_png(400, 300, grey)));
  EXPECT_FALSE(angle_of("soft.jpg", fixtures::blurred_jpeg(800, 600)));
  EXPECT_FALSE(angle_of("strip.png", fixtures::horizon_png(1, 3000, 2)));
  auto bad = detect_horizon(photo("bad.jpg", Bytes(64, 0x11)), kLimits);
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().empty());
  EXPECT_FALSE(detect_horizon(photos_ / "missing.jpg", kLimits));
}

// A JPEG stored sideways with orientation 6 is turned upright first: its
// stored pixels hold near-vertical lines that are the horizon once upright.
TEST_F(Horizon, ExifOrientationIsApplied) {
  const Bytes png = fixtures::horizon_png(1200, 800, 2);
  auto img = codecs::decode_png(png);
  ASSERT_TRUE(img);
  // Store the picture turned 90 degrees counter-clockwise; orientation 6
  // (turn clockwise) restores it.
  codecs::Image stored;
  stored.width = img->height;
  stored.height = img->width;
  stored.channels = 3;
  stored.pixels.resize(size_t(stored.width) * stored.height * 3);
  for (uint32_t y = 0; y < img->height; ++y)
    for (uint32_t x = 0; x < img->width; ++x)
      for (int c = 0; c < 3; ++c)
        stored.pixels[(size_t(img->width - 1 - x) * stored.width + y) * 3 + c] = img->pixels[(size_t(y) * img->width + x) * 3 + c];
  fixtures::ExifSpec six;
  six.orientation = 6;
  auto jpeg = fixtures::rgb_jpeg(stored.width, stored.height, stored.pixels, 95, fixtures::exif_block(six));
  auto got = angle_of("turned.jpg", jpeg);
  ASSERT_TRUE(got);
  EXPECT_NEAR(*got, -2.0, 0.1);
}

TEST(HorizonScores, SumsAboveTheThreshold) {
  std::vector<uint32_t> acc(kHorizonBins * 4, 0);
  acc[0] = 10;
  acc[1] = 3;
  acc[4 * 200 + 3] = 7;
  const auto s = horizon_bin_scores(acc, 4, 3);
  EXPECT_EQ(s[0], 7.0f);
  EXPECT_EQ(s[200], 4.0f);
  EXPECT_EQ(s[100], 0.0f);
}

}  // namespace
}  // namespace tarvilo::testing
