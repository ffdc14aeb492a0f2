// The fixed texts of the export commands, shown to the user as they are.
#pragma once
#include <string_view>

namespace tarvilo::export_texts {

// Routes and colour conversion.
inline constexpr std::string_view kFloatJpeg = "浮動小数点・HDR画像の高品質JPEG書き出しには対応していません。";
// Ends in a colon and a space, leaving room for the detail behind it, like the other texts here
// with that ending.
inline constexpr std::string_view kBadIcc = "ICCプロファイルが不正です: ";
inline constexpr std::string_view kNotRgbIcc = "RGB以外のICCプロファイルには対応していません。";
inline constexpr std::string_view kNoSrgbTransform = "sRGBへ色変換できません: ";
inline constexpr std::string_view kSrgbProfile = "sRGBプロファイルを生成できません: ";

// HEIF.
inline constexpr std::string_view kHeifAlloc = "HEIFの読み込み領域を確保できません。";
// Opens a bracket that kHeifCodeSuffix closes, with the code between them: code 5 reads （コード5）。
inline constexpr std::string_view kHeifCodePrefix = "HEIFの色情報を取得できません（コード";
inline constexpr std::string_view kHeifCodeSuffix = "）。";
inline constexpr std::string_view kHeifNoPrimary = "HEIFの主画像がありません。";
inline constexpr std::string_view kHeifOptionsAlloc = "HEIFのデコード設定を確保できません。";
inline constexpr std::string_view kHeifOldDecoder = "元の色空間を保持できるHEIFデコーダが必要です。";
inline constexpr std::string_view kHeifNoImage = "HEIFのデコード結果がありません。";
inline constexpr std::string_view kHeifBadSize = "HEIFの画素数が不正です。";
inline constexpr std::string_view kHeifBadLayout = "HEIFの画素形式が不正です。";
inline constexpr std::string_view kHeifSampleRange = "HEIFの画素値がビット深度と一致しません。";
inline constexpr std::string_view kHeifNoColourSpace = "HEIFの色空間を特定できません。";
inline constexpr std::string_view kHeifBadNclx = "HEIFの色情報が不正です。";
inline constexpr std::string_view kHeifHdr = "HDR HEIFの高品質JPEG書き出しには対応していません。";
// The primaries code goes between this text and kHeifNclxMiddle, the transfer code after the
// middle: 9 and 16 read （原色9・伝達16. Neither text closes the bracket, so a closing text such as
// kHeifCodeSuffix has to follow.
inline constexpr std::string_view kHeifNclxPrefix = "このHEIFの色空間には高品質JPEG書き出しが未対応です（原色";
inline constexpr std::string_view kHeifNclxMiddle = "・伝達";

// Source colour decisions.
inline constexpr std::string_view kAvif = "AVIFの色情報を正確に扱う高品質JPEG書き出しには対応していません。";
inline constexpr std::string_view kOtherFormat = "この画像形式の高品質JPEG書き出しには対応していません。";
inline constexpr std::string_view kCmykJpeg = "CMYK JPEGの高品質JPEG書き出しには対応していません。";
inline constexpr std::string_view kJpegIccHeader = "JPEGのICC分割ヘッダーが不正です。";
// A JPEG segment holds less than 64 KiB, so a larger profile is split into numbered pieces. With a
// number absent or used twice, the profile cannot be put back together.
inline constexpr std::string_view kJpegIccPieces = "JPEGのICC分割データに欠落または重複があります。";
inline constexpr std::string_view kPngCicp = "このPNGの色空間には対応していません。";
inline constexpr std::string_view kPngIccTwice = "PNGのICCが重複しています。";
// An iCCP chunk opens with a name ended by a zero byte; without that byte there is no telling
// where the compression method and data begin.
inline constexpr std::string_view kPngIccName = "PNGのICC名が不正です。";
inline constexpr std::string_view kPngIccHeader = "PNGのICCヘッダーが不正です。";
inline constexpr std::string_view kPngIccData = "PNGのICC圧縮データが不正です。";
inline constexpr std::string_view kPngGamma = "sRGB以外のPNGガンマにはICCプロファイルが必要です。";
inline constexpr std::string_view kPngChrm = "sRGB以外のPNG原色にはICCプロファイルが必要です。";
inline constexpr std::string_view kFloatTiff = "浮動小数点・HDR TIFFの高品質JPEG書き出しには対応していません。";
inline constexpr std::string_view kCmykTiff = "CMYK TIFFの高品質JPEG書き出しには対応していません。";
inline constexpr std::string_view kExifColourSpace = "sRGB以外の色宣言がありますが、対応するICCを取得できません。";

// EXIF rewrite of the JPEG export.
inline constexpr std::string_view kExifByteOrder = "Exifのバイト順が不正です。";
inline constexpr std::string_view kExifHeader = "ExifのTIFFヘッダーが不正です。";
inline constexpr std::string_view kExifIfd = "ExifのIFDが不正です。";
// TIFF directories are linked by file offsets, so a damaged file can point back to a directory
// already visited, and a walk that does not notice would run forever.
inline constexpr std::string_view kExifLoop = "ExifのIFDが循環しています。";
inline constexpr std::string_view kExifEntryTag = "Exifの項目が不正です。";
inline constexpr std::string_view kExifEntryType = "Exifの型が不正です。";
inline constexpr std::string_view kExifEntryCount = "Exifの要素数が不正です。";
// A value longer than four bytes lies outside its entry, so a truncated file can have a whole
// entry whose value is cut off.
inline constexpr std::string_view kExifEntryValue = "Exifの項目が途切れています。";
inline constexpr std::string_view kExifImageCount = "Exifの画像情報の要素数が不正です。";
inline constexpr std::string_view kExifImageType = "Exifの画像情報の型が不正です。";
// In English, unlike the other texts here.
inline constexpr std::string_view kIntConversion = "out of range integral type conversion attempted";

// Overwrite in place.
inline constexpr std::string_view kOverwriteRaw =
    "RAW ファイルへの上書きはサポートされていません。書き出し機能をご使用ください。";
inline constexpr std::string_view kUnsupportedFormat = "未対応フォーマット: ";
inline constexpr std::string_view kMetadataMerge = "元の写真のメタデータを引き継げませんでした: ";

// Export naming.
inline constexpr std::string_view kOwnSource =
    "書き出し先が元の写真と同じファイルです。別のフォルダーを選ぶか、別名で書き出してください。";

// Export-support check.
inline constexpr std::string_view kUnreadable = "画像ファイルを読み込めません: ";
// For a path that exists but is not a regular file, such as a folder. A path that cannot be looked
// up gets kUnreadable with the system's error instead.
inline constexpr std::string_view kNotAFile = "画像ファイルではありません。";

// Nikon routes without the Nikon helper.
inline constexpr std::string_view kNikonMissing = "Nikon SDKが導入されていません。SDK対応版のアプリが必要です。";

}  // namespace tarvilo::export_texts
