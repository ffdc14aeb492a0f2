// Texts answered by the cache commands and shown by the cache move at start.
#pragma once
#include <string_view>

namespace tarvilo::texts {

// Wording for cache settings, the startup move and the folder checks, kept as compile-time views
// over string literals. Texts that end in a colon and a space are openings, to be followed by a
// path or a cause; the others stand as whole messages. A view does not concatenate with
// std::string directly, so convert it first, as the dispatcher does with its own texts.
inline constexpr std::string_view kCacheSettingsUnreadable = "キャッシュ設定を読み込めません: ";
inline constexpr std::string_view kCacheDirMustBeAbsolute = "キャッシュ保存先には絶対パスが必要です";
inline constexpr std::string_view kCacheRootAlreadySet = "キャッシュ保存先は初期化済みです";
inline constexpr std::string_view kCacheStateAlreadySet = "キャッシュ設定は初期化済みです";
inline constexpr std::string_view kCacheStateMissing = "キャッシュ設定が初期化されていません";
// Ends in a line break, so the reason appended to it starts on its own line.
inline constexpr std::string_view kMoveFailedPrefix = "キャッシュの移動に失敗しました。元の保存先を使用します。\n";
inline constexpr std::string_view kMoveSourceMissing =
    "移動元のキャッシュ保存先を確認できません。ドライブの接続を確認してください: ";
inline constexpr std::string_view kMoveOverlap = "移動元と移動先が重なるフォルダは指定できません";
inline constexpr std::string_view kMoveDestNotFolder = "保存先の専用フォルダが通常のフォルダではありません";
inline constexpr std::string_view kCacheNotRegularFiles = "キャッシュ内に通常のファイル以外があるため移動できません";
inline constexpr std::string_view kCacheBadName = "キャッシュ名が不正です";
inline constexpr std::string_view kCacheDestDiffers = "保存先に異なるファイルがあります。空の保存先を選択してください: ";
inline constexpr std::string_view kCacheDestCreate = "保存先を作成できません: ";
inline constexpr std::string_view kCacheCopyFailed = "キャッシュをコピーできません: ";
// Unlike the move failure above, this reports a switch that did take effect: the new folder is in
// use and only leftovers remain in the old one.
inline constexpr std::string_view kCacheOldFilesLeft =
    "新しいキャッシュ保存先へ切り替えましたが、移動元の一部ファイルを削除できませんでした: ";
inline constexpr std::string_view kSettingsPathInvalid = "設定ファイルの保存先が不正です";
inline constexpr std::string_view kSettingsSaveFailed = "キャッシュ設定を保存できません: ";
inline constexpr std::string_view kChooseExistingFolder = "保存先には既存フォルダの絶対パスを指定してください";
inline constexpr std::string_view kDestNotWritable = "保存先へ書き込めません: ";
inline constexpr std::string_view kWriteCheckFailed = "保存先の書き込み確認に失敗しました: ";
inline constexpr std::string_view kCacheNoticeTitle = "Tarvilo — キャッシュ保存先";

}  // namespace tarvilo::texts
