// The edit renderer: geometry against references computed here in double
// precision, mid-grey and white through the tone step, the resize rules and the layouts
// every step leaves.
#include "imaging/render_edits.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace tarvilo::testing {
namespace {

using codecs::Image;

// The noise generator is seeded by the caller, so the same size, channel count and seed give the
// same picture from run to run and a failure can be repeated.
Image make_image(uint32_t w, uint32_t h, uint8_t channels, uint8_t depth, uint32_t seed = 1) {
  Image img;
  img.width = w;
  img.height = h;
  img.channels = channels;
  img.bit_depth = depth;
  // row_bytes() takes no arguments, so width, channels and depth must be set before the buffer is
  // sized.
  img.pixels.resize(img.row_bytes() * h);
  std::mt19937 rng(seed);
  // Smooth content plus noise: bicubic overshoot and clamping both get used.
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (uint32_t c = 0; c < channels; ++c) {
        // The waves span 0.1 to 0.9 and the noise adds 0 to 0.099, so v stays between 0.1 and
        // 0.999 and the clamps below act as a guard.
        const double v = 0.5 + 0.4 * std::sin(x * 0.3 + c) * std::cos(y * 0.2) + (rng() % 100) / 1000.0;
        // This index counts samples, not bytes, so it suits both the 16-bit view and the byte
        // buffer. Widening y first keeps the product out of 32-bit arithmetic.
        const size_t i = (size_t(y) * w + x) * channels + c;
        if (depth == 16) {
          img.samples16()[i] = uint16_t(std::clamp(v, 0.0, 1.0) * 65535);
        } else {
          // The conversion drops the fraction: 0.5 is stored as 127, not 128.
          img.pixels[i] = uint8_t(std::clamp(v, 0.0, 1.0) * 255);
        }
      }
  return img;
}

// Gives the stored value on its own scale, 0 to 255 or 0 to 65535, so the tolerances in the tests
// count sample steps. The caller must keep x, y and c inside the picture.
double sample(const Image& img, uint32_t x, uint32_t y, uint32_t c) {
  const size_t i = (size_t(y) * img.width + x) * img.channels + c;
  return img.bit_depth == 16 ? img.samples16()[i] : img.pixels[i];
}

// Sets the transform alone; the development keeps its default, which the renderer takes as
// neutral. The quarter turn is given in degrees.
Sidecar with_transform(float rotation, bool fill, int32_t quarter = 0, std::optional<CropRect> crop = {}) {
  Sidecar s;
  s.transform.rotation = rotation;
  s.transform.fill_rotation = fill;
  s.transform.orientation_rotation = quarter;
  s.transform.crop = crop;
  return s;
}

// The rotation as the renderer defines it: the source position in single
// precision as the definition states it (it decides which pixels fall
// inside), the bicubic sum in double precision.
double reference_rotation(const Image& rgba, uint32_t ow, uint32_t oh, double deg, bool fill, uint32_t x, uint32_t y,
                          uint32_t c) {
  const float th = float(deg) * 0.017453292f, s = std::sin(th), co = std::cos(th);
  const float W = float(rgba.width), H = float(rgba.height);
  // With fill, k enlarges the picture until the turned source covers a canvas of the source's own
  // shape. Taking the larger aspect ratio makes this hold for wide and tall pictures alike.
  const float k = fill ? std::fabs(co) + std::fabs(s) * std::max(W / H, H / W) : 1.0f;
  // Offsets are measured from the centre of the canvas, whose size may differ from the source: x =
  // ow / 2 gives dx = 0 and lands on sx = W / 2.
  const float dx = (float(x) - float(ow) / 2) / k, dy = (float(y) - float(oh) / 2) / k;
  // The mapping runs backwards, from an output pixel to the source point it shows, so the turned
  // picture has no holes.
  const float sx = W / 2 + dx * co + dy * s, sy = H / 2 - dx * s + dy * co;
  // The negated range also sends a NaN position outside. Positions on the last column or row count
  // as outside, so i + 1 and j + 1 are real pixels. An outside pixel is 0 in alpha as well.
  if (!(sx >= 0 && sx < W - 1 && sy >= 0 && sy < H - 1)) return 0;
  const int i = int(std::floor(sx)), j = int(std::floor(sy));
  // Cubic weights for the four neighbours of a point at fraction f; they add up to 1. At f = 0
  // they are 0, 1, 0, 0, and at f = 0.5 they are -0.0625, 0.5625, 0.5625, -0.0625.
  auto weights = [](double f, double w[4]) {
    w[0] = f * f - f * f * f / 2 - f / 2;
    w[1] = 1.5 * f * f * f - 2.5 * f * f + 1;
    w[2] = f / 2 + 2 * f * f - 1.5 * f * f * f;
    w[3] = f * f * f / 2 - f * f / 2;
  };
  double wx[4], wy[4];
  weights(sx - i, wx);
  weights(sy - j, wy);
  double acc = 0;
  for (int r = 0; r < 4; ++r)
    for (int t = 0; t < 4; ++t) {
      // Neighbours beyond the border repeat the edge pixel: with i = 0 the first tap asks for
      // column -1 and reads column 0.
      const int cx = std::clamp(i - 1 + t, 0, int(W) - 1), cy = std::clamp(j - 1 + r, 0, int(H) - 1);
      acc += wx[t] * wy[r] * sample(rgba, cx, cy, c);
    }
  const double maxv = rgba.bit_depth == 16 ? 65535 : 255;
  // The negative weights can push the sum below 0 or above the largest sample next to a sharp
  // edge, hence the clamp.
  return std::clamp(std::round(acc), 0.0, maxv);
}

// Without fill the canvas is the bounding box rounded up: 4000 cos 10 + 3000 sin 10 is 4460.2,
// giving 4461, and 4000 sin 10 + 3000 cos 10 is 3649.02, giving 3650.
TEST(RenderEdits, RotationCanvasAndFillScaleOf4000x3000) {
  const RotationPlan grow = rotation_plan(4000, 3000, 10, false);
  EXPECT_EQ(grow.width, 4461u);
  EXPECT_EQ(grow.height, 3650u);
  EXPECT_FLOAT_EQ(grow.k, 1.0f);
  const RotationPlan fill = rotation_plan(4000, 3000, 10, true);
  EXPECT_EQ(fill.width, 4000u);
  EXPECT_EQ(fill.height, 3000u);
  // cos 10 + sin 10 * 4000 / 3000 = 0.98481 + 0.17365 * 1.33333 = 1.21634.
  EXPECT_NEAR(fill.k, 1.2163386, 2e-6);
}

TEST(RenderEdits, FreeRotationMatchesTheDoubleReference) {
  struct Case {
    float deg;
    bool fill;
    uint8_t depth;
    uint8_t channels;
  };
  // The cases mix both signs of the angle, fill on and off, both depths and one to four channels.
  // The odd size 61 x 37 puts the centre of the source at a half pixel.
  for (const Case& cs : {Case{3, true, 8, 3}, Case{-7.5f, false, 8, 4}, Case{10, false, 16, 3}, Case{-1, true, 16, 1},
                         Case{45, true, 8, 2}}) {
    const Image src = make_image(61, 37, cs.channels, cs.depth);
    // free_rotate() answers RGBA whatever it is given, so the reference samples the RGBA form of
    // the source, alpha included.
    const Image rgba = to_rgba(src);
    const Image out = free_rotate(src, cs.deg, cs.fill);
    ASSERT_EQ(out.channels, 4);
    ASSERT_EQ(out.bit_depth, cs.depth);
    const double tolerance = cs.depth == 16 ? 2 : 1;  // float against double sums
    int checked = 0;
    for (uint32_t y = 0; y < out.height; ++y)
      for (uint32_t x = 0; x < out.width; ++x)
        for (uint32_t c = 0; c < 4; ++c) {
          const double want = reference_rotation(rgba, out.width, out.height, cs.deg, cs.fill, x, y, c);
          ASSERT_NEAR(sample(out, x, y, c), want, tolerance) << cs.deg << " at " << x << "," << y << " c" << c;
          ++checked;
        }
    // An empty canvas would pass the loops without a single comparison.
    EXPECT_GT(checked, 0);
  }
}

// The renderer rotates only the pixels a crop keeps: the same picture as
// rotating everything and cropping afterwards.
TEST(RenderEdits, RotationWithCropEqualsRotationThenCrop) {
  for (bool fill : {true, false})
    for (uint8_t depth : {uint8_t(8), uint8_t(16)}) {
      const Image src = make_image(83, 57, 3, depth, 11);
      const CropRect crop{0.13f, 0.21f, 0.6f, 0.55f};
      // The crop is given in fractions of the canvas after rotation, which is larger than the
      // source when fill is off. That is why the expected region below is computed from the size
      // of the rotated picture.
      const Image fused = render_edits(src, with_transform(-4.5f, fill, 0, crop), std::nullopt);
      const Image whole = free_rotate(src, -4.5f, fill);
      const Image want = crop_image(whole, crop_region(whole.width, whole.height, crop));
      EXPECT_EQ(fused.width, want.width);
      EXPECT_EQ(fused.height, want.height);
      // The bytes must be equal, with no tolerance: rotating fewer pixels may not change how a
      // kept pixel is computed.
      EXPECT_EQ(fused.pixels, want.pixels) << fill << " " << int(depth);
    }
}

TEST(RenderEdits, RotationThresholdAndLayouts) {
  const Image src = make_image(40, 30, 3, 8);
  // Under 0.01 degree nothing rotates and the layout stays.
  const Image still = render_edits(src, with_transform(0.009f, false), std::nullopt);
  EXPECT_EQ(still.channels, 3);
  // Equal bytes show that no step resampled the picture.
  EXPECT_EQ(still.pixels, src.pixels);
  // -0.01 rotates: RGBA, canvas grown by the rotation.
  const Image turned = render_edits(src, with_transform(-0.01f, false), std::nullopt);
  EXPECT_EQ(turned.channels, 4);
  // Without fill the corners are transparent black with a neutral development...
  const Image open = render_edits(src, with_transform(10, false), std::nullopt);
  ASSERT_EQ(open.channels, 4);
  // Pixel (0, 0) of the grown canvas maps to a point outside the source.
  for (uint32_t c = 0; c < 4; ++c) EXPECT_EQ(sample(open, 0, 0, c), 0);
  // ...and black in RGB with any other development.
  Sidecar toned = with_transform(10, false);
  // A development that is not neutral runs the tone step, which answers three channels, so the
  // alpha that marked the corners is gone.
  toned.develop.exposure = 0.5f;
  const Image dark = render_edits(src, toned, std::nullopt);
  ASSERT_EQ(dark.channels, 3);
  EXPECT_EQ(dark.width, open.width);
  for (uint32_t c = 0; c < 3; ++c) EXPECT_EQ(sample(dark, 0, 0, c), 0);
}

// A positive angle turns clockwise: after 90 degrees the first row is 3, 0, the left column read
// upwards. -90 equals 270 and 450 equals 90, while 45 is no quarter turn and leaves the picture as
// it was.
TEST(RenderEdits, QuarterTurnsMovePixelsAsOnScreen) {
  // 3 x 2 grey picture, values 0..5 row by row.
  Image src;
  src.width = 3;
  src.height = 2;
  src.channels = 1;
  src.pixels = {0, 1, 2, 3, 4, 5};
  struct Case {
    int32_t degrees;
    uint32_t w, h;
    std::vector<uint8_t> pixels;
  };
  for (const Case& cs : {Case{90, 2, 3, {3, 0, 4, 1, 5, 2}}, Case{180, 3, 2, {5, 4, 3, 2, 1, 0}},
                         Case{270, 2, 3, {2, 5, 1, 4, 0, 3}}, Case{-90, 2, 3, {2, 5, 1, 4, 0, 3}},
                         Case{450, 2, 3, {3, 0, 4, 1, 5, 2}}, Case{45, 3, 2, {0, 1, 2, 3, 4, 5}}}) {
    const Image out = quarter_turn(src, cs.degrees);
    EXPECT_EQ(out.width, cs.w) << cs.degrees;
    EXPECT_EQ(out.height, cs.h) << cs.degrees;
    EXPECT_EQ(out.pixels, cs.pixels) << cs.degrees;
  }
  // Wider pixels (16-bit RGBA) move whole.
  const Image wide = make_image(5, 3, 4, 16);
  // 90 and 270 add up to a full turn, so a pixel whose eight bytes were split or reordered would
  // show in the comparison.
  const Image back = quarter_turn(quarter_turn(wide, 90), 270);
  EXPECT_EQ(back.pixels, wide.pixels);
}

TEST(RenderEdits, CropRegions) {
  struct Case {
    uint32_t w, h;
    CropRect crop;
    CropRegion want;
  };
  for (const Case& cs : {
           // 0.25 * 4000 = 1000 and 0.5 * 4000 = 2000. In the next case 0.125 * 100 = 12.5 becomes
           // 13. The huge and NaN values must be limited before they become integers, since C++
           // leaves such a conversion undefined.
           Case{4000, 3000, {0.25f, 0, 0.5f, 1}, {1000, 0, 2000, 3000}},
           Case{100, 100, {0.125f, 0.2f, 0.5f, 0.5f}, {13, 20, 50, 50}},  // halves away from zero
           Case{100, 50, {0.9f, 0.9f, 0.5f, 0.5f}, {90, 45, 10, 5}},      // limited to the room left
           Case{100, 50, {0.5f, 0.5f, 0.001f, 0.001f}, {50, 25, 1, 1}},   // at least one pixel
           // Starting at the right or bottom edge keeps the last column or row
           // instead of an empty picture.
           Case{100, 50, {1, 1, 0, 0}, {99, 49, 1, 1}},
           Case{100, 50, {-0.2f, 0, 1.5f, 1}, {0, 0, 100, 50}},
           // A record that was never normalised: huge and odd values stay inside.
           Case{100, 50, {1e30f, -1e30f, 1e30f, 1e30f}, {99, 0, 1, 50}},
           Case{100, 50, {std::nanf(""), 0, std::nanf(""), 1}, {0, 0, 1, 50}},
       }) {
    const CropRegion r = crop_region(cs.w, cs.h, cs.crop);
    EXPECT_EQ(r.x, cs.want.x);
    EXPECT_EQ(r.y, cs.want.y);
    EXPECT_EQ(r.width, cs.want.width);
    EXPECT_EQ(r.height, cs.want.height);
  }
  // The columns kept are the ones named: 1000 to 2999 of 4000.
  Image wide;
  wide.width = 4000;
  wide.height = 1;
  wide.channels = 1;
  wide.bit_depth = 16;
  wide.pixels.resize(wide.row_bytes());
  // Each sample holds its own column number, so a crop that is off by one column shows in the
  // first or last value. 16 bits are needed to count to 3999.
  for (uint32_t x = 0; x < 4000; ++x) wide.samples16()[x] = uint16_t(x);
  const Image cut = render_edits(wide, with_transform(0, true, 0, CropRect{0.25f, 0, 0.5f, 1}), std::nullopt);
  ASSERT_EQ(cut.width, 2000u);
  EXPECT_EQ(cut.samples16()[0], 1000);
  EXPECT_EQ(cut.samples16()[1999], 2999);
  // The normalised record of a crop at the edge reaches no encoder empty.
  Sidecar edge = with_transform(0, true, 0, CropRect{1, 1, 0.3f, 0.3f});
  edge = normalize_sidecar(edge);
  // The resize scales by the longer edge, so the crop has to hand it at least one pixel.
  const Image corner = render_edits(make_image(20, 10, 3, 8), edge, Resize{"longEdge", 64, false});
  EXPECT_GE(corner.width, 1u);
  EXPECT_GE(corner.height, 1u);
}

// The tone step bends the curve even at a tiny exposure. With v = 0.18 * 2^0.001 = 0.180125, v /
// (1 + 0.18 v) is 0.1745; white gives 1.000693 / 1.180125 = 0.848. So 0.001 already changes the
// picture, and 0.0001 has to skip the step altogether.
TEST(RenderEdits, ToneStepOnMidGreyAndWhite) {
  Develop d;
  d.exposure = 0.0001f;
  EXPECT_TRUE(tone_is_neutral(tone_params(d)));
  d.exposure = 0.001f;
  const ToneParams p = tone_params(d);
  ASSERT_FALSE(tone_is_neutral(p));
  const auto grey = tone_linear(p, {0.18f, 0.18f, 0.18f});
  const auto white = tone_linear(p, {1, 1, 1});
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(grey[c], 0.1745, 0.0002);
    EXPECT_NEAR(white[c], 0.848, 0.0005);
  }
  // Profile names are compared exactly.
  Develop vivid;
  vivid.tone_profile = "Vivid";
  // An unknown name falls back to profile 0, which counts as neutral.
  EXPECT_EQ(tone_params(vivid).profile, 0);
  EXPECT_TRUE(tone_is_neutral(tone_params(vivid)));
  vivid.tone_profile = "vivid";
  EXPECT_EQ(tone_params(vivid).profile, 2);
  // Portrait curves each channel with its own gain.
  const auto portrait = apply_tone_profile(3, 0.5f, 0.5f, 0.5f);
  EXPECT_GT(portrait[0], portrait[1]);
  EXPECT_GT(portrait[1], portrait[2]);
}

TEST(RenderEdits, NeutralDevelopmentKeepsThePictureAndTinyExposureToo) {
  const Image src = make_image(30, 20, 2, 16);
  Sidecar s;
  s.develop.exposure = 0.0001f;
  const Image same = render_edits(src, s, std::nullopt);
  // Two channels prove that the tone step was skipped, as it would have answered three.
  EXPECT_EQ(same.channels, 2);
  EXPECT_EQ(same.pixels, src.pixels);
}

// The tone step per pixel against the same formulas in double precision.
TEST(RenderEdits, ToneStepMatchesTheFormulas) {
  // Nearly every term of the formula takes part: contrast 20 becomes the factor 1.2, saturation 15
  // becomes 1.15, and highlights, shadows and protection become 0.4, 0.3 and 0.6.
  Develop d;
  d.exposure = 0.7f;
  d.contrast = 20;
  d.highlights = -40;
  d.shadows = 30;
  d.saturation = 15;
  d.highlight_protection = 60;
  d.tone_profile = "portrait";
  for (uint8_t depth : {uint8_t(8), uint8_t(16)}) {
    const Image src = make_image(23, 11, 3, depth);
    const Image out = apply_tone(src, tone_params(d));
    ASSERT_EQ(out.channels, 3);
    const double maxv = depth == 16 ? 65535 : 255;
    for (uint32_t y = 0; y < src.height; ++y)
      for (uint32_t x = 0; x < src.width; ++x) {
        double v[3];
        for (int c = 0; c < 3; ++c) {
          const double s = sample(src, x, y, c) / maxv;
          // The sRGB curve is undone first because exposure is a gain on linear light: 0.7 stops
          // multiply by about 1.62.
          v[c] = (s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4)) * std::exp2(0.7);
        }
        const double Y = 0.2126 * v[0] + 0.7152 * v[1] + 0.0722 * v[2];
        // One factor from the luminance serves the three channels and keeps their ratios. It is
        // 1.3 at Y = 0, 1 at Y = 0.5 and 0.6 from Y = 1 upwards.
        const double f = 1 - 0.4 * std::clamp(2 * Y - 1, 0.0, 1.0) + 0.3 * std::clamp(1 - 2 * Y, 0.0, 1.0);
        const double gains[3] = {1.02 * 0.94, 1.01 * 0.94, 0.98 * 0.94};
        for (int c = 0; c < 3; ++c) {
          v[c] *= f;
          // The protection fades in from 0.72 and reaches its full 0.6 at 1.0, where the value
          // becomes 0.632 * 0.6 + 1 * 0.4 = 0.779.
          const double w = 0.6 * std::clamp((v[c] - 0.72) / 0.28, 0.0, 1.0);
          v[c] = (1 - std::exp(-v[c])) * w + v[c] * (1 - w);
          // Contrast pivots on mid-grey, so 0.18 stays put, while 0 becomes -0.036 and is caught
          // by the max below.
          v[c] = 1.2 * (v[c] - 0.18) + 0.18;
          v[c] = std::max(v[c] * gains[c], 0.0);
          v[c] = std::clamp(v[c] / (1 + 0.18 * v[c]), 0.0, 4.0);
        }
        // The luminance is taken again, since the curves above changed the channels; saturation
        // then spreads them around this new value.
        const double L = 0.2126 * v[0] + 0.7152 * v[1] + 0.0722 * v[2];
        for (int c = 0; c < 3; ++c) {
          const double lin = std::clamp(L + 1.15 * (v[c] - L) * 1.04, 0.0, 1.0);
          const double enc = lin <= 0.0031308 ? 12.92 * lin : 1.055 * std::pow(lin, 1 / 2.4) - 0.055;
          // Eight steps of 65535 are a much tighter bound than one step of 255.
          ASSERT_NEAR(sample(out, x, y, c), std::round(enc * maxv), depth == 16 ? 8 : 1) << x << "," << y;
        }
      }
  }
}

TEST(RenderEdits, ResizeTargets) {
  struct Case {
    uint32_t w, h;
    Resize r;
    // No value means that the picture keeps its size and no resize runs.
    std::optional<std::array<uint32_t, 2>> want;
  };
  using Size = std::array<uint32_t, 2>;
  for (const Case& cs : {
           // The flag set to true forbids enlarging: 150 percent and a long edge of 5000 are then
           // ignored. Sides are rounded and at least 1: 1000 * 2000 / 3000 = 666.7 gives 667, and
           // 1 percent of 3 gives 1. The unknown mode "pixels" changes nothing.
           Case{4000, 3000, {"percent", 100, false}, std::nullopt},
           Case{4000, 3000, {"percent", 100.005f, false}, std::nullopt},
           Case{4000, 3000, {"percent", 150, true}, std::nullopt},
           Case{4000, 3000, {"percent", 0, false}, std::nullopt},
           Case{4000, 3000, {"percent", 50, false}, Size{2000, 1500}},
           Case{3, 3, {"percent", 1, false}, Size{1, 1}},
           Case{1000, 3000, {"longEdge", 2000, false}, Size{667, 2000}},
           Case{4000, 3000, {"longEdge", 5000, true}, std::nullopt},
           Case{4000, 3000, {"longEdge", 5000, false}, Size{5000, 3750}},
           Case{4000, 3000, {"longEdge", -5, false}, std::nullopt},
           Case{4000, 3000, {"longEdge", 2047.5f, false}, Size{2048, 1536}},
           Case{4000, 3000, {"pixels", 2000, false}, std::nullopt},
           // Sizes past the decoders' pixel cap, and non-numbers, are not applied.
           Case{4000, 3000, {"percent", 1e9f, false}, std::nullopt},
           Case{4000, 3000, {"longEdge", 1e12f, false}, std::nullopt},
           Case{4000, 3000, {"longEdge", std::nanf(""), false}, std::nullopt},
           Case{4000, 3000, {"percent", std::nanf(""), false}, std::nullopt},
       }) {
    EXPECT_EQ(resize_target(cs.w, cs.h, cs.r), cs.want) << cs.r.mode << " " << cs.r.value;
  }
}

// Separable Lanczos-3 as documented, in double precision.
std::vector<double> reference_lanczos_axis(const std::vector<double>& in, uint32_t out_n) {
  const uint32_t n = uint32_t(in.size());
  // When reducing, the kernel widens with the scale so that it averages the source pixels it
  // skips: 97 to 31 has a scale of 3.13 and a support of 9.39. When enlarging, the support stays
  // at 3.
  const double scale = double(n) / out_n, stretch = std::max(1.0, scale), support = 3 * stretch;
  std::vector<double> out(out_n);
  for (uint32_t o = 0; o < out_n; ++o) {
    // Pixel centres lie at half positions. For 97 to 31, output 0 is centred on 0.5 * 3.129 - 0.5
    // = 1.06.
    const double centre = (o + 0.5) * scale - 0.5;
    double acc = 0, total = 0;
    for (int i = std::max(0, int(std::ceil(centre - support))); i <= std::min(int(n) - 1, int(std::floor(centre + support)));
         ++i) {
      const double x = std::fabs((i - centre) / stretch);
      // The centre is a case of its own because the formula would divide 0 by 0 there.
      const double w = x < 1e-12 ? 1 : x >= 3 ? 0 : 3 * std::sin(M_PI * x) * std::sin(M_PI * x / 3) / (M_PI * M_PI * x * x);
      acc += w * in[i];
      total += w;
    }
    // Taps beyond the line are left out, not repeated, so the weights seldom add up to 1. Dividing
    // by their total keeps a flat line flat.
    out[o] = acc / total;
  }
  return out;
}

TEST(RenderEdits, LanczosResizeMatchesTheDoubleReference) {
  struct Case {
    uint32_t w, h, ow, oh;
    uint8_t channels, depth;
  };
  // The cases reduce both sides, enlarge both, leave the width alone, and reduce one side while
  // enlarging the other.
  for (const Case& cs : {Case{97, 61, 31, 20, 3, 8}, Case{20, 13, 47, 29, 4, 8}, Case{64, 40, 64, 17, 1, 16},
                         Case{33, 33, 10, 50, 2, 8}}) {
    const Image src = make_image(cs.w, cs.h, cs.channels, cs.depth, 7);
    const Image out = resize_lanczos3(src, cs.ow, cs.oh);
    ASSERT_EQ(out.width, cs.ow);
    ASSERT_EQ(out.height, cs.oh);
    ASSERT_EQ(out.channels, cs.channels);
    ASSERT_EQ(out.bit_depth, cs.depth);
    const double maxv = cs.depth == 16 ? 65535 : 255;
    for (uint32_t c = 0; c < cs.channels; ++c) {
      // Rows are resized first and the columns of that result second. The values stay unrounded in
      // between and are rounded and clamped once, at the comparison.
      std::vector<std::vector<double>> rows(cs.h);
      for (uint32_t y = 0; y < cs.h; ++y) {
        std::vector<double> line(cs.w);
        for (uint32_t x = 0; x < cs.w; ++x) line[x] = sample(src, x, y, c);
        rows[y] = reference_lanczos_axis(line, cs.ow);
      }
      for (uint32_t x = 0; x < cs.ow; ++x) {
        std::vector<double> column(cs.h);
        for (uint32_t y = 0; y < cs.h; ++y) column[y] = rows[y][x];
        const auto want = reference_lanczos_axis(column, cs.oh);
        for (uint32_t y = 0; y < cs.oh; ++y)
          ASSERT_NEAR(sample(out, x, y, c), std::clamp(std::round(want[y]), 0.0, maxv), cs.depth == 16 ? 2 : 1)
              << x << "," << y << " c" << c;
      }
    }
  }
}

TEST(RenderEdits, EveryLayoutThroughEveryStep) {
  // Fill keeps the canvas at its size through the 3 degree rotation, so the sizes below follow
  // from the quarter turn and the crop alone.
  Sidecar all = with_transform(3, true, 90, CropRect{0.1f, 0.1f, 0.8f, 0.7f});
  all.develop.contrast = 10;
  Sidecar geometry = all;
  geometry.develop = Develop{};
  for (uint8_t depth : {uint8_t(8), uint8_t(16)})
    for (uint8_t channels : {uint8_t(1), uint8_t(2), uint8_t(3), uint8_t(4)}) {
      const Image src = make_image(50, 40, channels, depth);
      const Image toned = render_edits(src, all, Resize{"longEdge", 20, false});
      EXPECT_EQ(toned.channels, 3);
      EXPECT_EQ(toned.bit_depth, depth);
      // The crop leaves 32 x 35, so the height is the edge that becomes 20.
      EXPECT_EQ(std::max(toned.width, toned.height), 20u);
      EXPECT_EQ(toned.pixels.size(), toned.row_bytes() * toned.height);
      const Image shaped = render_edits(src, geometry, std::nullopt);
      EXPECT_EQ(shaped.channels, 4);
      EXPECT_EQ(shaped.bit_depth, depth);
      // Quarter turn swaps 50 x 40, then the crop: 0.8 x 40, 0.7 x 50.
      EXPECT_EQ(shaped.width, 32u);
      EXPECT_EQ(shaped.height, 35u);
      const Image turned = render_edits(src, with_transform(0, true, 180), Resize{"percent", 50, false});
      // A half turn and a resize keep the channel count; it is free rotation that adds alpha and
      // the tone step that drops it.
      EXPECT_EQ(turned.channels, channels);
      EXPECT_EQ(turned.width, 25u);
    }
}

}  // namespace
}  // namespace tarvilo::testing
