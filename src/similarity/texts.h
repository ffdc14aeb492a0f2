// Texts answered by the similarity commands.
#pragma once
#include <string_view>

namespace tarvilo::similarity::texts {

// Holds the Japanese messages as constants, some complete and some in pieces: a head opens a
// bracket, the caller adds the photo count, and kNoneOfTail closes it, so 12 photos read
// "（12枚中0枚）" followed by the supported formats.
inline constexpr std::string_view kJobAlreadyRunning = "類似グループ化はすでに実行中です";
inline constexpr std::string_view kInvalidJobId = "類似グループ化の実行IDが無効です";
// Around the number of photos: "（" n "枚中0枚）".
inline constexpr std::string_view kHashFailedHead = "画像のハッシュ計算に失敗しました（";
inline constexpr std::string_view kEmbeddingFailedHead = "画像の特徴量の計算に失敗しました（";
inline constexpr std::string_view kNoneOfTail = "枚中0枚）。対応フォーマット: JPEG / PNG / WebP / TIFF / AVIF / HEIC / RAW";
inline constexpr std::string_view kMobileNetMissing =
    "MobileNetV3モデルが見つかりません。scripts/export_mobilenetv3 を実行してください。";
inline constexpr std::string_view kDinoMissing =
    "高精度モードのAIモデル（DINOv2-small）がダウンロードされていません。設定画面の「類似判定」タブからダウンロードしてください。";

}  // namespace tarvilo::similarity::texts
