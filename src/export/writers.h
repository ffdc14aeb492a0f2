// Image file writers: the new file is complete under a unique temporary name
// created exclusively beside the target, flushed, and moved over the target
// with one rename, so the target holds the old file or the whole new one.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "export/options.h"
#include "imaging/codecs/image.h"

namespace tarvilo {

// PNG and lossless WebP in the image's own layout (WebP: 8 bits), a plain
// JPEG (default sampling) for "jpeg", the TIFF writer for the TIFF formats.
Status write_image_file(const codecs::Image& image, const std::filesystem::path& target, ExportFormat format,
                        int quality);

// Little-endian baseline TIFF, uncompressed RGB strips of about 1,000,000
// bytes, 8 or 16 bits per sample, the profile as tag 34675 when given.
Status write_tiff_file(const codecs::Image& image, const std::filesystem::path& target, bool sixteen,
                       std::optional<std::span<const uint8_t>> icc);

// Lossless WebP (VP8L) of any layout, reduced to 8-bit RGB or RGBA.
Result<std::vector<uint8_t>> encode_webp_lossless(const codecs::Image& image);

// The bytes of "png", "webp" or plain "jpeg" (quality clamped to 1..100,
// default sampling) in memory.
Result<std::vector<uint8_t>> encode_image(const codecs::Image& image, ExportFormat format, int quality);

// "png" with an iCCP chunk or lossless "webp" with an ICCP chunk (the
// extended format) holding `icc`.
Result<std::vector<uint8_t>> encode_with_profile(const codecs::Image& image, ExportFormat format,
                                                 std::span<const uint8_t> icc);

// TIFF RowsPerStrip for a row of `row_bytes`.
uint32_t tiff_rows_per_strip(uint64_t row_bytes);

// Removes temporaries a writer made when it fails; every writer here makes
// its temporaries with this prefix so tests can look for leftovers.
inline constexpr std::string_view kExportTempExtension = "export-tmp";

}  // namespace tarvilo
