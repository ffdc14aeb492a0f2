// JPEG decoding at the smallest DCT scale (1/8, 1/4, 1/2, 1) that still
// covers the size the caller needs: libjpeg then skips most of the inverse
// DCT work, which is what makes thumbnails of camera JPEGs cheap.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tarvilo {

struct Rgb8Image {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;  // R, G, B per pixel, row by row
};

// 8-bit RGB at the chosen scale (codecs::jpeg_scale_numerator), or nothing
// on any failure, CMYK and YCCK files and a missing end-of-image marker
// included (the caller then decodes at full size with its own decoder).
// Never writes to standard error.
std::optional<Rgb8Image> decode_jpeg_scaled(std::span<const uint8_t> jpeg, uint32_t target);

// True when the JPEG decodes (at 1/8 scale) without error and without the
// warnings libjpeg gives for truncated or corrupt data, which it otherwise
// papers over with grey.
bool jpeg_decodes_cleanly(std::span<const uint8_t> jpeg);

}  // namespace tarvilo
