// Texts answered by the imaging area. Library and OS texts are passed on as
// they come; these are the system's own.
#pragma once
#include <string_view>

namespace tarvilo::texts {

// LibRaw development.
inline constexpr std::string_view kNotGenericRaw = "汎用現像の対象外です。";
inline constexpr std::string_view kLibrawNotGeneric = "汎用現像の対象はNikon NEF/NRW以外のRAWです。";
inline constexpr std::string_view kRawUnreadable = "RAWを読み込めません: ";
inline constexpr std::string_view kRawUnsupported = "このRAWの現像には対応できません: ";
inline constexpr std::string_view kRawNoResult = "RAW現像結果がありません。";
inline constexpr std::string_view kRawBadPixels = "RAW現像の画素データが不正です。";
inline constexpr std::string_view kRawBadSize = "RAWの寸法が不正です。";

// Display development of Nikon RAW files through the camera RAW decoder.
inline constexpr std::string_view kRawDecode = "RAW decode: ";
inline constexpr std::string_view kUnsupportedCpp = "Unsupported channels-per-pixel: ";
inline constexpr std::string_view kBufferMismatch = "Buffer size mismatch building RGB image";
inline constexpr std::string_view kJpegEncode = "JPEG encode: ";
inline constexpr std::string_view kRasterNoPixel = "RAW decode: the raster holds no whole pixel";

// Thumbnails.
inline constexpr std::string_view kUnknownFormat = "The image format could not be determined";

}  // namespace tarvilo::texts
