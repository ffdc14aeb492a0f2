// Texts of the codecs' own checks. Library messages are passed on as the
// libraries word them.
#pragma once
#include <string_view>

namespace tarvilo::texts {

inline constexpr std::string_view kUnknownImageFormat = "The image format could not be determined";
inline constexpr std::string_view kImageEmpty = "image has no pixels";
inline constexpr std::string_view kImageTooLarge = "image too large to decode: ";  // + "W x H pixels (limit N)"
inline constexpr std::string_view kJpegDataEnds = "Premature end of JPEG file";
inline constexpr std::string_view kNotJpeg = "Not a JPEG file: starts with ";
inline constexpr std::string_view kPngDataEnds = "Read Error: PNG data ends early";
inline constexpr std::string_view kTiffUnsupportedLayout = "TIFF layout not supported: ";

}  // namespace tarvilo::texts
