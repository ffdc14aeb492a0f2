// apply_orientation against a pixel-by-pixel reference for every
// orientation and every layout, and the folding of a quarter turn into an
// orientation.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "imaging/image_ops.h"
#include "imaging/render_edits.h"

namespace tarvilo {
namespace {

// Every byte differs from its neighbours, so a pixel (or a sample inside
// one) landing in the wrong place changes the result.
codecs::Image numbered(uint32_t w, uint32_t h, uint8_t channels, uint8_t depth) {
  codecs::Image img;
  img.width = w;
  img.height = h;
  img.channels = channels;
  img.bit_depth = depth;
  img.icc = {1, 2, 3};
  img.pixels.resize(img.row_bytes() * h);
  for (size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = uint8_t(i * 131 + i / 251);
  return img;
}

// Where each EXIF orientation puts the source pixel (x, y) of a w x h
// picture, written out one pixel at a time.
codecs::Image reference_orientation(const codecs::Image& in, uint32_t orientation) {
  const uint32_t w = in.width, h = in.height;
  const size_t px = in.channels * in.bytes_per_sample();
  codecs::Image out = in;
  if (orientation >= 5 && orientation <= 8) std::swap(out.width, out.height);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint32_t tx = x, ty = y;
      switch (orientation) {
        case 2: tx = w - 1 - x; break;
        case 3: tx = w - 1 - x, ty = h - 1 - y; break;
        case 4: ty = h - 1 - y; break;
        case 5: tx = y, ty = x; break;
        case 6: tx = h - 1 - y, ty = x; break;
        case 7: tx = h - 1 - y, ty = w - 1 - x; break;
        case 8: tx = y, ty = w - 1 - x; break;
        default: break;
      }
      std::memcpy(out.pixels.data() + (size_t(ty) * out.width + tx) * px,
                  in.pixels.data() + (size_t(y) * w + x) * px, px);
    }
  return out;
}

struct Layout {
  uint8_t channels;
  uint8_t depth;
};
constexpr Layout kLayouts[] = {{1, 8}, {2, 8}, {3, 8}, {4, 8}, {1, 16}, {2, 16}, {3, 16}, {4, 16}};

struct Size {
  uint32_t w, h;
};
// Odd sides, a single pixel, single rows and columns, sides that straddle
// the 64-pixel tiles, and one picture large enough to be turned in parallel.
constexpr Size kSizes[] = {{1, 1}, {7, 1}, {1, 5}, {5, 3}, {3, 7}, {67, 129}, {131, 65}, {613, 431}};

TEST(ImageOps, EveryOrientationOfEveryLayoutMatchesTheReference) {
  for (const Layout& l : kLayouts)
    for (const Size& s : kSizes) {
      const codecs::Image src = numbered(s.w, s.h, l.channels, l.depth);
      for (uint32_t o = 0; o <= 9; ++o) {
        const std::string where = std::to_string(l.channels) + "ch " + std::to_string(l.depth) + "-bit " +
                                  std::to_string(s.w) + "x" + std::to_string(s.h) + " orientation " + std::to_string(o);
        const codecs::Image got = apply_orientation(src, o);
        const codecs::Image want = reference_orientation(src, o);
        ASSERT_EQ(got.width, want.width) << where;
        ASSERT_EQ(got.height, want.height) << where;
        EXPECT_EQ(got.channels, l.channels) << where;
        EXPECT_EQ(got.bit_depth, l.depth) << where;
        EXPECT_EQ(got.icc, src.icc) << where;
        ASSERT_TRUE(got.pixels == want.pixels) << where;
      }
    }
}

// The reference itself, pinned on a 3 x 2 picture whose top-left pixel is
// the only bright one: where each orientation puts it upright.
TEST(ImageOps, TheTopLeftPixelLandsWhereTheOrientationSays) {
  struct Case {
    uint32_t orientation, x, y;
  };
  const Case cases[] = {{1, 0, 0}, {2, 2, 0}, {3, 2, 1}, {4, 0, 1}, {5, 0, 0}, {6, 1, 0}, {7, 1, 2}, {8, 0, 2}};
  codecs::Image src;
  src.width = 3;
  src.height = 2;
  src.channels = 1;
  src.pixels = {255, 0, 0, 0, 0, 0};
  for (const Case& c : cases) {
    const codecs::Image got = apply_orientation(src, c.orientation);
    ASSERT_EQ(got.width, c.orientation >= 5 ? 2u : 3u) << c.orientation;
    EXPECT_EQ(got.pixels[c.y * got.width + c.x], 255) << c.orientation;
  }
}

TEST(ImageOps, AnOrientationThenAQuarterTurnIsOneOrientation) {
  const codecs::Image src = numbered(5, 3, 3, 8);
  for (uint32_t o = 1; o <= 8; ++o)
    for (int32_t degrees : {0, 90, 180, 270, 360, 450, -90, -180, -270, 45}) {
      const uint32_t folded = orientation_then_clockwise(o, degrees);
      ASSERT_GE(folded, 1u);
      ASSERT_LE(folded, 8u);
      const codecs::Image twice = quarter_turn(apply_orientation(src, o), degrees);
      const codecs::Image once = apply_orientation(src, folded);
      ASSERT_EQ(once.width, twice.width) << o << " " << degrees;
      EXPECT_TRUE(once.pixels == twice.pixels) << o << " then " << degrees << " as " << folded;
    }
  // Orientations outside 1..8 count as upright.
  EXPECT_EQ(orientation_then_clockwise(0, 90), 6u);
  EXPECT_EQ(orientation_then_clockwise(9, 0), 1u);
}

}  // namespace
}  // namespace tarvilo
