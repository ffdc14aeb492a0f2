// The decoded picture every codec answers, and what a codec can tell about a
// file without decoding its pixels.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/result.h"

namespace tarvilo::codecs {

enum class ImageFormat : uint8_t { unknown, jpeg, png, tiff, webp, heif, avif };
std::string_view format_name(ImageFormat f);

struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t channels = 0;    // 1 grey, 2 grey + alpha, 3 RGB, 4 RGBA
  uint8_t bit_depth = 8;   // 8 or 16 bits per sample
  // Row after row, samples interleaved; 16-bit samples are uint16_t in the
  // machine's byte order, always using the full 0..65535 range.
  std::vector<uint8_t> pixels;
  std::vector<uint8_t> icc;  // embedded ICC profile, empty when none

  size_t bytes_per_sample() const { return bit_depth / 8; }
  size_t row_bytes() const { return size_t(width) * channels * bytes_per_sample(); }
  const uint16_t* samples16() const { return reinterpret_cast<const uint16_t*>(pixels.data()); }
  uint16_t* samples16() { return reinterpret_cast<uint16_t*>(pixels.data()); }
};

struct ImageInfo {
  ImageFormat format = ImageFormat::unknown;
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t channels = 0;      // what decode answers
  uint8_t bit_depth = 8;     // what decode answers
  uint8_t components = 0;    // colour components stored in the file (JPEG: 1, 3 or 4)
  uint16_t orientation = 1;  // EXIF orientation of the primary image, 1..8
  std::vector<uint8_t> icc;
};

// Decoders refuse pictures whose declared size exceeds this many pixels
// before allocating anything: a header can claim 65500 x 65500 (or more),
// and the process would be killed for memory instead of answering a text.
inline constexpr uint64_t kDefaultMaxPixels = 250'000'000;

struct DecodeLimits {
  uint64_t max_pixels = kDefaultMaxPixels;
};

// Refusal text for a declared size of 0 or above the cap; ok otherwise.
Status check_dimensions(uint64_t width, uint64_t height, const DecodeLimits& limits);
// Sizes `image.pixels` for its width, height, channels and depth after
// checking them against the cap.
Status allocate_pixels(Image& image, const DecodeLimits& limits);

}  // namespace tarvilo::codecs
