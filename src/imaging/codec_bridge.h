// The few whole-picture conversions the preview producers need, in the pixel
// form they work in (8-bit RGB, 16-bit RGB developments). Library messages
// never reach standard error; every failure is a text.
#pragma once
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "imaging/codecs/image.h"
#include "imaging/libraw_develop.h"
#include "imaging/scaled_jpeg.h"

namespace tarvilo {

// The codecs' picture record for 8-bit RGB pixels, which it takes over.
codecs::Image codec_image(Rgb8Image&& rgb);

// Baseline JPEG of the given quality, in memory.
Result<std::vector<uint8_t>> encode_jpeg_rgb8(const Rgb8Image& image, int quality);
// 16-bit RGB PNG with default settings, in memory.
Result<std::vector<uint8_t>> encode_png_rgb16(const Rgb16Image& image);

// Decodes a file by path as the format its extension names ("png", "tif",
// "tiff", "avif"), converted to 8-bit RGB (alpha dropped).
Result<Rgb8Image> decode_file_rgb8(const std::filesystem::path& path, std::string_view extension);
// HEIF/HEIC/AVIF through libheif from memory: the primary image, 8-bit RGB.
Result<Rgb8Image> decode_heif_rgb8(std::span<const uint8_t> bytes);
Result<Rgb8Image> decode_heif_file_rgb8(const std::filesystem::path& path);
// The first image of a TIFF structure in memory, 8-bit RGB, pixels as stored.
Result<Rgb8Image> decode_tiff_rgb8(std::span<const uint8_t> bytes);

}  // namespace tarvilo
