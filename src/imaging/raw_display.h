// The display preview of a RAW file that embeds no usable JPEG: developed
// from its raw data once and stored under the preview's name. Generic RAW
// files go through the LibRaw development; Nikon files through the camera
// RAW decoder and our own small development, raster_to_srgb8.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "commands/states.h"
#include "core/result.h"

namespace tarvilo {

// What the camera RAW decoder gives: the sensor values before any
// demosaicing or colour work.
struct RawRaster {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t cpp = 0;  // components per pixel
  std::array<uint16_t, 4> black{};
  std::array<uint16_t, 4> white{};
  std::array<float, 4> wb{};    // white-balance coefficients R, G, B, G2
  uint32_t orientation = 0;     // EXIF 1..8, 0 unknown
  std::vector<uint16_t> samples;       // integer samples, or
  std::vector<float> float_samples;    // float samples (used when non-empty)
};

// Decodes the raw data (under the LibRaw lock).
Result<RawRaster> decode_raw_raster(const std::filesystem::path& raw);

// 8-bit sRGB samples: black/white normalisation, camera white balance, an
// exposure that puts the 98th-percentile luminance at 0.9, the sRGB curve.
// Fails only for a raster without a whole pixel.
Result<std::vector<uint8_t>> raster_to_srgb8(const RawRaster& raster);

Result<std::filesystem::path> develop_raw_for_display(const std::filesystem::path& raw,
                                                      const std::filesystem::path& preview, const CacheLimits& limits,
                                                      bool prune_after, bool generic);

}  // namespace tarvilo
