// What colour space a source file declares, decided from its containers
// without decoding pixels; the HEIF decoding of the JPEG export; the
// conversions into sRGB.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "core/result.h"
#include "imaging/codecs/image.h"

namespace tarvilo {

using IccBytes = std::vector<uint8_t>;

// A profile (RGB, opens with Little CMS), nothing (the pixels are sRGB), or
// a refusal text.
Result<std::optional<IccBytes>> resolve_source_icc(const std::filesystem::path& image);
// The same over bytes already read; `heif_rules` for a .heic/.heif name.
Result<std::optional<IccBytes>> resolve_source_icc_bytes(std::span<const uint8_t> file, bool heif_rules);

// Little CMS's built-in sRGB profile, serialised.
Result<IccBytes> srgb_profile_bytes();
// The Display P3 profile built for HEIF files that declare it by NCLX codes.
Result<IccBytes> display_p3_profile_bytes();
// Adobe RGB (1998) built from its published primaries, white point and
// gamma, for camera files that declare it only in their EXIF.
Result<IccBytes> adobe_rgb_profile_bytes();

// The profile of a PNG iCCP chunk's data: name, compression method 0 and
// zlib data inflated to at most kMaxIccBytes, or the refusal text.
inline constexpr size_t kMaxIccBytes = size_t{16} << 20;
Result<IccBytes> png_iccp_payload(std::span<const uint8_t> chunk_data);

// The primary image of a HEIF file at full depth in its own colour space
// (transformations applied by the decoder), scaled to 16-bit RGB.
Result<codecs::Image> decode_heif_for_export(std::span<const uint8_t> file);

// Any layout as 16-bit RGB: grey repeated, alpha dropped, 8-bit v -> v * 257.
codecs::Image to_rgb16(codecs::Image image);

// Converts 16-bit RGB pixels in place from `icc` into sRGB (relative
// colorimetric, black-point compensation), one row per call.
Status convert_to_srgb(codecs::Image& rgb16, std::span<const uint8_t> icc);

enum class ProfileSpace : uint8_t { rgb, grey, cmyk, other };
// The data colour space of a profile; nothing when it does not open.
std::optional<ProfileSpace> profile_space(std::span<const uint8_t> icc);

// Grey pixels (1 or 2 channels) as RGB of the same depth, alpha kept.
codecs::Image grey_as_rgb(const codecs::Image& image);

// Pixels under a grey profile as sRGB: channel 0 of each pixel (the grey
// value, or red of a picture whose channels were made equal from grey)
// through the same conversion as convert_to_srgb, at the picture's own
// depth; alpha is kept.
Result<codecs::Image> grey_to_srgb(const codecs::Image& image, std::span<const uint8_t> grey_icc);

// A four-component JPEG decoded through its CMYK profile into 8-bit sRGB
// (the same conversion, on 8-bit inks).
Result<codecs::Image> decode_cmyk_jpeg_to_srgb(std::span<const uint8_t> jpeg, std::span<const uint8_t> cmyk_icc);

}  // namespace tarvilo
