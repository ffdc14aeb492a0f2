// Texts answered by the record commands, the data folder and the JPEG mirror.
#pragma once
#include <string_view>

namespace tarvilo::texts {

inline constexpr std::string_view kPhotoFolderMissing = "写真フォルダが存在しません";
inline constexpr std::string_view kImageNotFound = "image not found: ";
inline constexpr std::string_view kJpegSignature = "the file signature didn't match the expected signature";
inline constexpr std::string_view kJpegTruncated = "a truncated chunk was read";
inline constexpr std::string_view kJpegSegmentTooLarge = "a JPEG segment is larger than 65533 bytes";
// The photo's own XMP could not be read, so its rating and label were left as
// they were rather than rewriting the packet and losing what it holds.
inline constexpr std::string_view kXmpUnreadable = "写真のXMPを読み取れないため、評価とラベルを書き込めませんでした: ";
inline constexpr std::string_view kXmpTooLarge = "写真のXMPが大きすぎるため、評価とラベルを書き込めませんでした";
// Rewriting a file this large for two small values costs more than it is
// worth, and no camera writes one; the record itself is saved all the same.
inline constexpr std::string_view kJpegTooLarge = "写真のファイルが大きすぎるため、評価とラベルを書き込めませんでした";

}  // namespace tarvilo::texts
