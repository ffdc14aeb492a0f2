// Perceptual hashes: a picture is reduced to a small grey grid whose bits
// (gradients or a comparison with the mean) change little when the picture
// is re-encoded, resized or slightly shifted, so the Hamming distance of two
// hashes measures how different the pictures look.
#pragma once
#include <cstdint>
#include <vector>

#include "imaging/codecs/image.h"
#include "similarity/core.h"

namespace tarvilo::similarity {

// 8-bit grey samples, row by row.
struct GreyImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> samples;
};

inline constexpr uint32_t kHashInputMax = 512;

// Box reduction to fit inside max x max keeping the aspect ratio (each
// source pixel counted in exactly one target pixel), then 8-bit RGB; a
// picture already inside is only converted.
codecs::Image fit_for_hashing(const codecs::Image& image, uint32_t max = kHashInputMax);
// Luma 0.2126 R + 0.7152 G + 0.0722 B with the fraction dropped.
GreyImage luma(const codecs::Image& rgb8);
// Separable Lanczos resampling (radius 3, widened when shrinking).
GreyImage resize_lanczos3(const GreyImage& image, uint32_t width, uint32_t height);

// The hash bits of an 8-bit RGB picture of any size (it is reduced first),
// packed eight to a byte with the first bit in the lowest bit. `size` is the
// run's hash size (8..32); doubleGradient rounds it up to an even number.
std::vector<uint8_t> perceptual_hash(const codecs::Image& rgb8, SimilarityAlgorithm algorithm, uint32_t size);
// The same from the grey grid stage on (for pictures already reduced).
std::vector<uint8_t> hash_of_grey(const GreyImage& grey, SimilarityAlgorithm algorithm, uint32_t size);

// Bits set in a XOR b; stops counting once above `limit`.
uint32_t hamming_distance(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, uint32_t limit);

}  // namespace tarvilo::similarity
