// Texts of the XMP and NX Studio exports.
#pragma once
#include <string_view>

namespace tarvilo::texts {

// XMP export
inline constexpr std::string_view kXmpImageMissing = "画像が存在しません: ";
inline constexpr std::string_view kXmpOutputDirMissing = "出力先フォルダが存在しません";
inline constexpr std::string_view kXmpNoImageName = "画像名がありません";
inline constexpr std::string_view kXmpTargetExists = "同名の出力ファイルがあります。別の出力先を選択してください: ";
inline constexpr std::string_view kXmpWrittenSoFar = " 件出力済み。";
inline constexpr std::string_view kXmpSegmentTooLarge = "XMPがJPEGのAPP1セグメント上限を超えています";
inline constexpr std::string_view kXmpPhotoUnreadable = "写真のXMPを読み取れません: ";

// NX Studio export
inline constexpr std::string_view kNkscSettingsUnreadable = "アプリの設定を読み込めません: ";
inline constexpr std::string_view kNkscImageMissing = "画像が存在しません";
inline constexpr std::string_view kNkscNoFolder = "画像のフォルダが不明です";
inline constexpr std::string_view kNkscNoFileName = "画像のファイル名が不明です";
inline constexpr std::string_view kNkscNotUtf8 = "NKSCがUTF-8ではありません";
inline constexpr std::string_view kNkscSeveralPackets = "NKSCに評価・ラベルの格納先が複数あります";
inline constexpr std::string_view kNkscNoPacket = "NKSCに評価・ラベルの格納先（XMLPackets）がありません";
inline constexpr std::string_view kNkscPacketUnreadable = "NKSCの評価・ラベル情報を読み込めません: ";
inline constexpr std::string_view kNkscSeveralEdits = "NKSCにNineEditsが複数あります";
inline constexpr std::string_view kNkscEmptyEdits = "NKSCのNineEditsが空です";
inline constexpr std::string_view kNkscBadEdits = "NKSCのNineEditsが不正です";
inline constexpr std::string_view kNkscBackupFailed = "NKSCのバックアップに失敗したため更新しません: ";
inline constexpr std::string_view kNkscChanged =
    "読み取り後にNKSCが変更されました。NX Studioでの保存を確認してから再実行してください";

// NX Studio edit XML
inline constexpr std::string_view kEditSeveralRoots = "NX Studioの現像XMLにルートが複数あります";
// Used when an end tag arrives while no element is open.
inline constexpr std::string_view kEditBadEndTag = "NX Studioの現像XMLの終了タグが不正です";
// Covers CDATA beside the root as well; there even blank CDATA is refused, while plain white space
// passes.
inline constexpr std::string_view kEditTextOutside = "NX Studioの現像XMLの外側に文字列があります";
// Also the answer when the input ends with an element still open.
inline constexpr std::string_view kEditEmpty = "NX Studioの現像XMLが空または未完了です";
inline constexpr std::string_view kEditInvalid = "NX Studioの現像XMLが不正です: ";
// The element name goes between this prefix and kEditDuplicateSuffix, hence the space at the end
// here and at the start there.
inline constexpr std::string_view kEditDuplicatePrefix = "NX Studioの現像XMLに ";
inline constexpr std::string_view kEditDuplicateSuffix = " が複数あります";
// Means that the root element has another name; a missing history starts from an empty userData
// instead.
inline constexpr std::string_view kEditNoUserData = "NX Studioの現像XMLに userData がありません";
inline constexpr std::string_view kEditBadAutoWb = "自動WBの計算結果が不正です";

inline constexpr std::string_view kHistoryNoParameters = "NX Studioの調整履歴に parameters がありません";
// Arises when a rotation or straighten filter that is to get a non-zero angle stands after the
// first crop filter.
inline constexpr std::string_view kCropBeforeRotation =
    "既存NX Studio履歴でクロップが回転・傾きより前にあるため、座標を変換できません";
inline constexpr std::string_view kCropNoFullSize = "クロップ用の原寸を取得できません";
// Covers a turned frame whose rounded width or height is zero or beyond the signed 32-bit range.
inline constexpr std::string_view kCropBadSize = "クロップ用の画像寸法が不正です";
// Also the answer for a crop that rounds to no width or no height.
inline constexpr std::string_view kCropOutside = "クロップ範囲が画像の外にあります";
// Closed by kEditDuplicateSuffix, which the history and the plain edit messages share.
inline constexpr std::string_view kHistoryDuplicatePrefix = "NX Studioの調整履歴に ";
inline constexpr std::string_view kCropHistoryBroken = "NX Studioのクロップ履歴の構造が不正です";

}  // namespace tarvilo::texts
