// Perceptual hashes: bit counts and packing per algorithm, the reduction
// before hashing, and that near-identical shots land close and different
// scenes far apart.
#include <gtest/gtest.h>

#include <bit>

#include "imaging/codecs/codecs.h"
#include "similarity/perceptual_hash.h"
#include "similarity_test_util.h"

namespace tarvilo::similarity {
namespace {

using testing::render_scene;
using testing::SceneShot;

uint32_t bits_set(const std::vector<uint8_t>& v) {
  uint32_t n = 0;
  for (uint8_t b : v) n += uint32_t(std::popcount(b));
  return n;
}

TEST(PerceptualHash, LengthPerAlgorithmAndSize) {
  const auto image = render_scene(1, 200, 150);
  struct Case {
    SimilarityAlgorithm algorithm;
    uint32_t size;
    size_t bytes;
  };
  const std::vector<Case> cases = {
      {SimilarityAlgorithm::dHash, 8, 8},
      {SimilarityAlgorithm::aHash, 8, 8},
      {SimilarityAlgorithm::vertGradient, 8, 8},
      {SimilarityAlgorithm::dHash, 9, 11},           // 81 bits
      {SimilarityAlgorithm::doubleGradient, 8, 5},   // grid 5x5: 2 x 4 x 5 = 40 bits
      {SimilarityAlgorithm::doubleGradient, 10, 8},  // grid 6x6: 60 bits
      {SimilarityAlgorithm::dHash, 32, 128},
  };
  for (const auto& c : cases)
    EXPECT_EQ(perceptual_hash(image, c.algorithm, c.size).size(), c.bytes)
        << serialized_name(c.algorithm) << " " << c.size;
}

TEST(PerceptualHash, BitsOfKnownGrids) {
  // A grey ramp rising to the right and downwards: every horizontal and
  // vertical comparison is "lower than the next", the mean splits the grid.
  GreyImage ramp{64, 64, std::vector<uint8_t>(64 * 64)};
  for (uint32_t y = 0; y < 64; ++y)
    for (uint32_t x = 0; x < 64; ++x) ramp.samples[y * 64 + x] = uint8_t(x + y * 2);
  EXPECT_EQ(bits_set(hash_of_grey(ramp, SimilarityAlgorithm::dHash, 8)), 64u);
  EXPECT_EQ(bits_set(hash_of_grey(ramp, SimilarityAlgorithm::vertGradient, 8)), 64u);
  EXPECT_EQ(bits_set(hash_of_grey(ramp, SimilarityAlgorithm::doubleGradient, 8)), 40u);
  const auto a = hash_of_grey(ramp, SimilarityAlgorithm::aHash, 8);
  EXPECT_GT(bits_set(a), 16u);
  EXPECT_LT(bits_set(a), 48u);
  // First bit in the lowest bit: the top-left cell is darker than the mean.
  EXPECT_EQ(a[0] & 1, 0);
  EXPECT_EQ(a[7] & 0x80, 0x80);
  // A flat picture: no gradient bit, every mean bit.
  GreyImage flat{16, 16, std::vector<uint8_t>(256, 77)};
  EXPECT_EQ(bits_set(hash_of_grey(flat, SimilarityAlgorithm::dHash, 8)), 0u);
  EXPECT_EQ(bits_set(hash_of_grey(flat, SimilarityAlgorithm::aHash, 8)), 64u);
}

TEST(PerceptualHash, ReductionBeforeHashing) {
  struct Case {
    uint32_t w, h, want_w, want_h;
  };
  const std::vector<Case> cases = {
      {4000, 3000, 512, 384}, {300, 200, 300, 200}, {3000, 4000, 384, 512}, {10000, 10, 512, 1}, {512, 512, 512, 512},
  };
  for (const auto& c : cases) {
    codecs::Image img;
    img.width = c.w;
    img.height = c.h;
    img.channels = 3;
    img.pixels.assign(size_t(c.w) * c.h * 3, 100);
    const auto fit = fit_for_hashing(img);
    EXPECT_EQ(fit.width, c.want_w) << c.w << "x" << c.h;
    EXPECT_EQ(fit.height, c.want_h) << c.w << "x" << c.h;
    EXPECT_EQ(fit.pixels[0], 100);
  }
}

TEST(PerceptualHash, BoxReductionAveragesEachSourcePixelOnce) {
  codecs::Image img;
  img.width = 1024;
  img.height = 2;
  img.channels = 3;
  for (uint32_t y = 0; y < 2; ++y)
    for (uint32_t x = 0; x < 1024; ++x) img.pixels.insert(img.pixels.end(), {uint8_t(x % 2 ? 200 : 0), 10, 20});
  const auto fit = fit_for_hashing(img);
  ASSERT_EQ(fit.width, 512u);
  ASSERT_EQ(fit.height, 1u);
  EXPECT_EQ(fit.pixels[0], 100);
  EXPECT_EQ(fit.pixels[1], 10);
}

TEST(PerceptualHash, NearShotsCloseOtherScenesFar) {
  const auto base = render_scene(7, 640, 480);
  const auto shifted = render_scene(7, 640, 480, {.shift_x = 0.01, .noise_seed = 3});
  const auto brighter = render_scene(7, 640, 480, {.gain = 1.2, .noise_seed = 4});
  const auto smaller = render_scene(7, 480, 360, {.noise_seed = 5});
  const auto other = render_scene(8, 640, 480);
  for (auto a : {SimilarityAlgorithm::dHash, SimilarityAlgorithm::aHash, SimilarityAlgorithm::vertGradient,
                 SimilarityAlgorithm::doubleGradient}) {
    const auto h = perceptual_hash(base, a, 8);
    for (const auto* near : {&shifted, &brighter, &smaller})
      EXPECT_LE(hamming_distance(h, perceptual_hash(*near, a, 8), 64), 10u) << serialized_name(a);
    EXPECT_GT(hamming_distance(h, perceptual_hash(other, a, 8), 64), 10u) << serialized_name(a);
  }
}

TEST(PerceptualHash, ScaledJpegDecodeHashesLikeTheFullDecode) {
  // The hash pipeline decodes large JPEGs at 1/8 DCT scale before the box
  // reduction; the bits stay those of the full-size picture but for a bit
  // or two where a grid value sits on the edge of a comparison.
  for (uint64_t seed : {11u, 12u}) {
    const auto jpeg = testing::scene_jpeg(render_scene(seed, 4096, 3072), 90);
    auto full = codecs::decode_jpeg(jpeg);
    codecs::JpegDecodeOptions scaled_options;
    scaled_options.cover_size = kHashInputMax;
    auto scaled = codecs::decode_jpeg(jpeg, scaled_options);
    ASSERT_TRUE(full && scaled);
    ASSERT_EQ(scaled->width, 512u);
    for (auto a : {SimilarityAlgorithm::dHash, SimilarityAlgorithm::aHash, SimilarityAlgorithm::vertGradient,
                   SimilarityAlgorithm::doubleGradient}) {
      for (uint32_t size : {8u, 16u}) {
        const auto d = hamming_distance(perceptual_hash(*full, a, size), perceptual_hash(*scaled, a, size), 1024);
        EXPECT_LE(d, 2u) << serialized_name(a) << " " << size << " seed " << seed;
      }
    }
  }
}

TEST(Hamming, StopsAboveTheLimit) {
  const std::vector<uint8_t> a(16, 0x00), b(16, 0xFF);
  EXPECT_EQ(hamming_distance(a, b, 200), 128u);
  EXPECT_GT(hamming_distance(a, b, 10), 10u);
  EXPECT_EQ(hamming_distance(a, a, 0), 0u);
  EXPECT_EQ(hamming_distance({0x01, 0x80, 0x03}, {0x00, 0x00, 0x00}, 10), 4u);
}

}  // namespace
}  // namespace tarvilo::similarity
