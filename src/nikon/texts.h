// Texts the Nikon area answers.
#pragma once
#include <string_view>

namespace tarvilo::texts {

inline constexpr std::string_view kNikonSdkMissing = "Nikon SDKが導入されていません。SDK対応版のアプリが必要です。";
inline constexpr std::string_view kNotNikonRaw = "Nikon RAW以外にはSDKを適用できません";
// Texts that end in ": " are prefixes: a detail such as a path or an error goes straight after
// them, so the colon and space must stay. The others are whole messages and stand alone.
inline constexpr std::string_view kHelperStartFailed = "Nikon現像を起動できません: ";
inline constexpr std::string_view kHelperFailed = "Nikon SDK処理に失敗しました: ";
inline constexpr std::string_view kHelperNoReply = "Nikon SDKから結果が返されませんでした";
inline constexpr std::string_view kHelperBadReply = "Nikon SDKの結果が不正です: ";
inline constexpr std::string_view kHelperTimedOut = "Nikon SDK処理が時間内に終わりませんでした";
inline constexpr std::string_view kNikonBadSize = "Nikon SDKの画像寸法が不正です";
// These are string views, so code that joins one to a std::string or returns it as an error has to
// build a std::string from it first.
inline constexpr std::string_view kPathNotUtf8 = "画像パスがUTF-8ではありません";
inline constexpr std::string_view kCropSizeUnreadable = "クロップ用の原寸を読み込めません: ";
inline constexpr std::string_view kNikon16BadLength = "Nikon 16bit現像の画素データ長が不正です";
inline constexpr std::string_view kNikon8BadLength = "Nikon現像の画素データが不正です";
inline constexpr std::string_view kExifUnreadable = "画像のExifを読み込めません: ";
inline constexpr std::string_view kBadOrientation = "画像の向き情報が不正です。";

}  // namespace tarvilo::texts
