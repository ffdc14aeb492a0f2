// The parallel PNG writer of the renders, read back by libpng.
#include <gtest/gtest.h>

#include <random>

#include "imaging/codecs/codecs.h"
#include "imaging/render_png.h"

namespace tarvilo {
namespace {

// About one byte in seven is random and the rest are 128, so the compressor meets both runs and
// noise.
codecs::Image noisy(uint32_t w, uint32_t h, int depth, uint32_t seed) {
  codecs::Image img;
  img.width = w;
  img.height = h;
  img.channels = 3;
  img.bit_depth = uint8_t(depth);
  img.pixels.resize(img.row_bytes() * h);
  std::mt19937 rng(seed);
  for (auto& b : img.pixels) b = uint8_t(rng() % 7 == 0 ? rng() : 128);
  return img;
}

TEST(RenderPng, RoundTripsThroughLibpng) {
  struct Case {
    uint32_t w, h;
    // The sizes include a single pixel, a very narrow picture and odd widths, at both depths.
    int depth;
  } cases[] = {{1, 1, 8}, {3, 200, 8}, {257, 129, 8}, {1, 1, 16}, {33, 65, 16}, {640, 300, 16}};
  for (const auto& c : cases) {
    const codecs::Image img = noisy(c.w, c.h, c.depth, c.w * 31 + c.h);
    auto png = encode_render_png(img);
    ASSERT_TRUE(png) << png.error();
    auto back = codecs::decode_png(*png);
    ASSERT_TRUE(back) << c.w << "x" << c.h << ": " << back.error();
    EXPECT_EQ(back->width, c.w);
    EXPECT_EQ(back->height, c.h);
    EXPECT_EQ(back->bit_depth, c.depth);
    EXPECT_EQ(back->channels, 3);
    // Comparing inside EXPECT_TRUE keeps a failure from printing whole pixel buffers.
    EXPECT_TRUE(back->pixels == img.pixels) << c.w << "x" << c.h << " depth " << c.depth;
  }
}

TEST(RenderPng, RefusesOtherLayouts) {
  codecs::Image grey = noisy(4, 4, 8, 1);
  // The buffer still holds three channels, so its length disagrees with the new layout too.
  grey.channels = 1;
  EXPECT_FALSE(encode_render_png(grey));
  codecs::Image empty;
  empty.channels = 3;
  EXPECT_FALSE(encode_render_png(empty));
  codecs::Image torn = noisy(4, 4, 8, 1);
  // One byte short: an encoder that trusted the dimensions would read past the end.
  torn.pixels.pop_back();
  EXPECT_FALSE(encode_render_png(torn));
}

}  // namespace
}  // namespace tarvilo
