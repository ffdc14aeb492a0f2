// The interface texts of every window, one entry per key in Japanese and
// English. Placeholders are written {name}; both languages of a key use
// the same ones.

export type TextKey =
  | "updates.badge"
  | "updates.badgeDetails"
  | "updates.confirm"
  | "updates.yes"
  | "updates.no"
  | "updates.idle"
  | "updates.checking"
  | "updates.current"
  | "updates.available"
  | "updates.downloading"
  | "updates.waiting"
  | "updates.preparing"
  | "updates.installing"
  | "updates.restart-required"
  | "updates.error"
  | "updates.notes"
  | "updates.update"
  | "updates.later"
  | "updates.download"
  | "updates.linkError"
  | "settings.tab.updates"
  | "settings.updates.notifications"
  | "settings.updates.autoUpdate"
  | "settings.updates.hint"
  | "settings.updates.saveError"
  | "settings.tab.cache"
  | "settings.tab.similarity"
  | "settings.tab.keyboard"
  | "settings.tab.language"
  | "settings.cache.maxSize"
  | "settings.cache.maxSizeUnit"
  | "settings.cache.maxSizeHint"
  | "settings.cache.maxAge"
  | "settings.cache.maxAgeUnit"
  | "settings.cache.maxAgeHint"
  | "settings.cache.current"
  | "settings.cache.files"
  | "settings.cache.apply"
  | "settings.cache.clear"
  | "settings.cache.clearing"
  | "settings.cache.rawThumbnails"
  | "settings.cache.rawThumbnailsHint"
  | "settings.cache.location"
  | "settings.cache.chooseDirectory"
  | "settings.cache.defaultDirectory"
  | "settings.cache.locationHint"
  | "settings.cache.selectedDirectory"
  | "settings.cache.pendingDirectory"
  | "settings.cache.applying"
  | "settings.similarity.hint"
  | "settings.similarity.reset"
  | "settings.similarity.desc.algorithm"
  | "settings.similarity.desc.hashSize"
  | "settings.similarity.desc.threshold"
  | "settings.similarity.models"
  | "settings.similarity.model.label"
  | "settings.similarity.model.downloaded"
  | "settings.similarity.model.notDownloaded"
  | "settings.similarity.model.download"
  | "settings.similarity.model.downloading"
  | "settings.similarity.unit.minutes"
  | "settings.similarity.unit.meters"
  | "settings.language.system"
  | "settings.language.ja"
  | "settings.language.en"
  | "app.folder"
  | "app.edit"
  | "app.filmstrip"
  | "pane.close"
  | "xmp.title"
  | "xmp.export"
  | "xmp.exporting"
  | "xmp.count"
  | "xmp.compatibility"
  | "xmp.formatNote"
  | "xmp.noOverwrite"
  | "xmp.chooseFolder"
  | "xmp.outputFolder"
  | "xmp.completed"
  | "nksc.title"
  | "nksc.export"
  | "nksc.exporting"
  | "nksc.count"
  | "nksc.skipped"
  | "nksc.none"
  | "nksc.description"
  | "nksc.notConverted"
  | "nksc.overwriteWarning"
  | "nksc.clearWarning"
  | "nksc.reloadNote"
  | "nksc.completed"
  | "nksc.failed"
  | "nksc.sidecarSaved"
  | "nksc.notExported"
  | "top.rotateGroup"
  | "top.rotateLeft"
  | "top.rotateRight"
  | "top.selectAll"
  | "top.undo"
  | "top.redo"
  | "top.clearSelection"
  | "top.sort"
  | "top.sort.fileName"
  | "top.sort.takenAt"
  | "top.sort.modifiedAt"
  | "top.sortDirection"
  | "top.sort.asc"
  | "top.sort.desc"
  | "top.groupClear"
  | "top.groupSimilar"
  | "top.clear"
  | "top.groupSimilarShort"
  | "top.evaluateFocus"
  | "top.stopFocus"
  | "top.sortLabel"
  | "top.compareTitle"
  | "top.compareWindowTitle"
  | "top.fullscreen"
  | "top.organize"
  | "top.moreActions"
  | "top.groupConditions"
  | "top.menu.saveLink"
  | "top.menu.irreversible"
  | "top.menu.xmp"
  | "top.menu.nksc"
  | "top.menu.backup"
  | "top.menu.overwrite"
  | "top.menu.overwriteNote"
  | "top.menu.trash"
  | "top.menu.trashCount"
  | "top.trashConfirm"
  | "top.trashIrreversible"
  | "top.trashMove"
  | "top.trashMoving"
  | "top.groupNoMatch"
  | "top.groupMatched"
  | "top.groupDiscarded"
  | "top.backupTitle"
  | "top.overwriteSaving"
  | "top.overwrite"
  | "top.export"
  | "top.overwriteConfirm"
  | "top.irreversibleConfirm"
  | "top.groupCancelling"
  | "top.groupCancelled"
  | "top.contactSheet"
  | "top.gridView"
  | "filter.exifPlaceholder"
  | "filter.statusAria"
  | "filter.picked"
  | "filter.rejected"
  | "filter.unrated"
  | "filter.focusWarning"
  | "filter.aria"
  | "filter.label"
  | "filter.ratingTitle"
  | "filter.ratingAria"
  | "filter.labelAria"
  | "filter.none"
  | "similar.mode"
  | "similar.mode.standard"
  | "similar.mode.precise"
  | "similar.mode.high"
  | "similar.mode.exact"
  | "similar.exifTime"
  | "similar.exifTimeUnit"
  | "similar.exifTimeSecUnit"
  | "similar.exifGps"
  | "similar.exifGpsUnit"
  | "similar.model.confirm"
  | "develop.copyAll"
  | "develop.copyAllTitle"
  | "develop.copyAllConfirm"
  | "common.cancel"
  | "common.close"
  | "common.unselected"
  | "common.loading"
  | "color.red"
  | "color.yellow"
  | "color.green"
  | "color.blue"
  | "color.purple"
  | "folder.favorites"
  | "folder.favoriteHint"
  | "folder.remove"
  | "folder.recents"
  | "folder.noHistory"
  | "folder.folders"
  | "folder.noSubfolders"
  | "folder.includeSubfolders"
  | "folder.unreadable"
  | "folder.selectRoot"
  | "folder.addFavorite"
  | "folder.removeFavorite"
  | "folder.removeRecent"
  | "folder.revealFinder"
  | "folder.revealExplorer"
  | "folder.rename"
  | "folder.newName"
  | "folder.trash"
  | "folder.trashConfirm"
  | "loading.scan"
  | "loading.metadata"
  | "loading.takenAt"
  | "loading.sort"
  | "loading.sidecar"
  | "loading.focus"
  | "loading.grouping"
  | "loading.modelDownload"
  | "thumbMenu.target"
  | "thumbMenu.picked"
  | "thumbMenu.rejected"
  | "thumbMenu.clearSelection"
  | "thumbMenu.rating"
  | "thumbMenu.ratingNone"
  | "thumbMenu.label"
  | "thumbMenu.labelNone"
  | "thumbMenu.label.red"
  | "thumbMenu.label.yellow"
  | "thumbMenu.label.green"
  | "thumbMenu.label.blue"
  | "thumbMenu.label.purple"
  | "metadata.undoHint"
  | "metadata.targetCount"
  | "panel.histogram"
  | "panel.develop"
  | "panel.transform"
  | "panel.metadata"
  | "panel.exif"
  | "exif.empty"
  | "preview.selectFolder"
  | "preview.fit"
  | "preview.zoom"
  | "preview.zoomReset"
  | "filmstrip.thumbSize"
  | "filmstrip.noImages"
  | "filmstrip.noFilterResults"
  | "contactSheet.windowTitle"
  | "contactSheet.title"
  | "contactSheet.thumbSize"
  | "contactSheet.noImages"
  | "contactSheet.noFilterResults"
  | "contactSheet.metaBar"
  | "contactSheet.rating"
  | "contactSheet.ratingNone"
  | "contactSheet.label"
  | "kb.selectionAutoAdvance"
  | "kb.search"
  | "kb.resetAll"
  | "kb.resetBinding"
  | "kb.listening"
  | "kb.pressEscape"
  | "kb.conflict"
  | "kb.category.navigate"
  | "kb.category.rating"
  | "kb.category.label"
  | "kb.category.exposure"
  | "kb.category.rotation"
  | "kb.category.view"
  | "kb.action.navigate.prev"
  | "kb.action.navigate.next"
  | "kb.action.rating.0"
  | "kb.action.rating.1"
  | "kb.action.rating.2"
  | "kb.action.rating.3"
  | "kb.action.rating.4"
  | "kb.action.rating.5"
  | "kb.action.label.clear"
  | "kb.action.label.red"
  | "kb.action.label.yellow"
  | "kb.action.label.green"
  | "kb.action.label.blue"
  | "kb.action.label.purple"
  | "kb.action.selection.picked"
  | "kb.action.selection.rejected"
  | "kb.action.selection.reset"
  | "kb.action.exposure.decrease.large"
  | "kb.action.exposure.decrease.small"
  | "kb.action.exposure.increase.small"
  | "kb.action.exposure.increase.large"
  | "kb.action.rotation.decrease.large"
  | "kb.action.rotation.decrease.small"
  | "kb.action.rotation.increase.small"
  | "kb.action.rotation.increase.large"
  | "kb.action.rotation.autoHorizon"
  | "kb.action.crop.toggle"
  | "kb.action.view.grid";

export type TextTable = Readonly<Record<TextKey, string>>;

const ja: TextTable = {
  "updates.badge": "アップデートあり",
  "updates.badgeDetails": "アップデートの詳細",
  "updates.confirm": "最新版（v{version}）にアップデートしますか？",
  "updates.yes": "はい",
  "updates.no": "いいえ",
  "updates.idle": "",
  "updates.checking": "更新を確認しています…",
  "updates.current": "最新バージョンです",
  "updates.available": "v{version} が公開されています",
  "updates.downloading": "v{version} をダウンロードしています…",
  "updates.waiting": "処理の完了後に更新します",
  "updates.preparing": "編集データを保存しています…",
  "updates.installing": "v{version} を適用しています…",
  "updates.restart-required": "更新を適用しました。Tarviloを再起動してください",
  "updates.error": "更新を完了できませんでした。手動で再確認するか配布ページをご確認ください",
  "updates.notes": "更新内容を見る",
  "updates.update": "更新する",
  "updates.later": "あとで",
  "updates.download": "ダウンロードページ",
  "updates.linkError": "ブラウザでページを開けませんでした",
  "settings.tab.updates": "アップデート",
  "settings.updates.notifications": "アップデートの通知を受ける",
  "settings.updates.autoUpdate": "自動で最新版に更新する",
  "settings.updates.hint": "自動更新をオンにすると、確認を省略し、編集内容の保存と実行中の処理完了を待って更新・再起動します。通知がオフでも自動更新は動作します。",
  "settings.updates.saveError": "設定を保存できませんでした。",
  "settings.tab.cache": "キャッシュ",
  "settings.tab.similarity": "類似判定",
  "settings.tab.keyboard": "キーボード",
  "settings.tab.language": "言語",
  "settings.cache.maxSize": "最大サイズ",
  "settings.cache.maxSizeUnit": "MB",
  "settings.cache.maxSizeHint": "0 を指定すると無制限",
  "settings.cache.maxAge": "保存期間",
  "settings.cache.maxAgeUnit": "日",
  "settings.cache.maxAgeHint": "0 を指定すると無期限",
  "settings.cache.current": "現在のキャッシュ",
  "settings.cache.files": "ファイル",
  "settings.cache.apply": "適用",
  "settings.cache.clear": "キャッシュをクリア",
  "settings.cache.clearing": "クリア中…",
  "settings.cache.rawThumbnails": "RAWの編集結果をサムネイルに反映する",
  "settings.cache.rawThumbnailsHint": "表示したRAWの現像完了後に更新します。動作が重くなる場合があります。",
  "settings.cache.location": "現在のキャッシュ保存先",
  "settings.cache.chooseDirectory": "フォルダを選択",
  "settings.cache.defaultDirectory": "既定に戻す",
  "settings.cache.locationHint": "選択したフォルダ内の lenscradle-cache に保存します。適用後、次回起動時に既存キャッシュを移動します。",
  "settings.cache.selectedDirectory": "選択した保存先（未適用）",
  "settings.cache.pendingDirectory": "次回起動時の保存先",
  "settings.cache.applying": "適用中…",
  "settings.similarity.hint": "左からアルゴリズム、精度、しきい値。通常は初期値のままで使用します。",
  "settings.similarity.reset": "初期値に戻す",
  "settings.similarity.desc.algorithm": "アルゴリズム: 高速は知覚ハッシュ、標準はMobileNetV3、高精度はDINOv2-smallの深層特徴量（高精度ほど構図・被写体の違いを区別しやすく、処理は同程度〜やや重い）、EXIF日時は撮影日時の近さ、EXIF位置はGPS距離で判定します。完全一致は画素一致です。",
  "settings.similarity.desc.hashSize": "精度（ハッシュサイズ）: 高速モードのみ有効。標準・高精度・EXIF・完全一致では無効です。",
  "settings.similarity.desc.threshold": "しきい値: 高速はハミング距離（小さいほど厳密）、標準・高精度はコサイン類似度% 50〜99（大きいほど厳密）、EXIF日時は何分以内か（分）、EXIF位置は何m以内か（m）。完全一致では不使用。",
  "settings.similarity.models": "使用しているAIモデルとライセンス（クリックで全文を表示）",
  "settings.similarity.model.label": "高精度モードのAIモデル",
  "settings.similarity.model.downloaded": "ダウンロード済み（DINOv2-small）",
  "settings.similarity.model.notDownloaded": "未ダウンロード（約{size}MB。初回使用時に Hugging Face から取得します）",
  "settings.similarity.model.download": "今すぐダウンロード",
  "settings.similarity.model.downloading": "ダウンロード中… {percent}%",
  "settings.similarity.unit.minutes": "分",
  "settings.similarity.unit.meters": "m",
  "settings.language.system": "システムデフォルト",
  "settings.language.ja": "日本語",
  "settings.language.en": "English",
  "app.folder": "フォルダ",
  "app.edit": "編集",
  "app.filmstrip": "フィルムストリップ",
  "pane.close": "ペインを閉じる",
  "xmp.title": "XMPの出力（JPEGは埋め込み）",
  "xmp.export": "XMP出力",
  "xmp.exporting": "出力中…",
  "xmp.count": "対象: {count} 枚",
  "xmp.compatibility": "評価・ラベル・露出・コントラスト・ハイライト・シャドウ・彩度を出力します。現像エンジンが異なるため、見た目は完全には一致しません。",
  "xmp.formatNote": "RAWは同名の.xmpを元画像と同じフォルダに置くとLightroomで読み込めます。JPEGは元画像にXMPを埋め込みます。コピーや別のXMPファイルは作成しません。その他の形式は画像名.拡張子.xmpです。クロップ・回転・独自の階調処理はTarvilo専用情報として保持します。",
  "xmp.noOverwrite": "JPEGの画素は再圧縮せず、XMPメタデータのみ更新します。外部XMPは既存ファイルを上書きしません。",
  "xmp.chooseFolder": "出力先を変更",
  "xmp.outputFolder": "XMPファイルの出力先（JPEGには適用されません）",
  "xmp.completed": "{count} 件のXMPを出力しました",
  "nksc.title": "NX Studio用の編集情報出力",
  "nksc.export": "出力",
  "nksc.exporting": "出力中…",
  "nksc.count": "対象: {count} 枚（NEF/NRW）",
  "nksc.skipped": "対象外: {count} 枚（NEF/NRW以外）",
  "nksc.none": "出力できるNEF/NRWがありません。",
  "nksc.description": "評価・ラベル、クロップ・傾き（±10度）・回転、Nikonの露出・WB（自動を含む）・標準・Creative・フレキシブルカラー・D2XMODEなど35種類のPicture Control・ノイズ低減・アクティブD-ライティングを画像と同じフォルダの NKSC_PARAM に出力します。アプリの全設定は tarvilo フォルダにも保存します。",
  "nksc.notConverted": "未対応の現像値・採用/除外は出力後に画像ごとに表示します。対象以外のNKSC情報を保持し、更新前の内容を tarvilo/nksc-backups に保存します。現像エンジンの違いによる見た目や回転時のサイズの完全一致は保証しません。",
  "nksc.overwriteWarning": "NX Studio側の評価・ラベルと、対応する現像・変形設定は、このアプリの値で上書きされます。変形をしていない画像ではNX Studio側のクロップ・傾き・回転が解除されます。",
  "nksc.clearWarning": "評価・ラベルがない {count} 枚は、NX Studio側の評価・ラベルが解除されます。",
  "nksc.reloadNote": "NX Studioの起動中は、別のフォルダに移動してから戻ってください。現像設定が反映されない場合はNX Studioを再起動してください。",
  "nksc.completed": "{count} 件を出力しました",
  "nksc.failed": "{count} 件は出力できませんでした",
  "nksc.sidecarSaved": "（アプリの設定は保存済み）",
  "nksc.notExported": "{count} 枚にNX Studioへ変換していない項目があります（全設定はtarviloに保持）",
  "top.rotateGroup": "90度回転",
  "top.rotateLeft": "左に90度回転",
  "top.rotateRight": "右に90度回転",
  "top.selectAll": "全選択",
  "top.undo": "元に戻す（Cmd/Ctrl+Z）",
  "top.redo": "やり直す（Cmd/Ctrl+Shift+Z）",
  "top.clearSelection": "選択解除",
  "top.sort": "写真の並び順",
  "top.sort.fileName": "ファイル名",
  "top.sort.takenAt": "撮影日時",
  "top.sort.modifiedAt": "更新日時",
  "top.sortDirection": "並び方向",
  "top.sort.asc": "昇順",
  "top.sort.desc": "降順",
  "top.groupClear": "グループ表示を解除",
  "top.groupSimilar": "類似画像でグループ化",
  "top.clear": "解除",
  "top.groupSimilarShort": "類似グループ化",
  "top.evaluateFocus": "ピント評価",
  "top.stopFocus": "評価を中止",
  "top.sortLabel": "並び",
  "top.compareTitle": "比較表示",
  "top.compareWindowTitle": "比較 — Tarvilo",
  "top.fullscreen": "フルスクリーン",
  "top.organize": "選択画像を移動…",
  "top.moreActions": "その他の操作",
  "top.groupConditions": "グループ化の条件",
  "top.menu.saveLink": "保存・連携",
  "top.menu.irreversible": "元に戻せない操作",
  "top.menu.xmp": "XMP書き出し…",
  "top.menu.nksc": "NX Studio用の編集情報出力…",
  "top.menu.backup": "バックアップ / 復元…",
  "top.menu.overwrite": "上書き保存…",
  "top.menu.overwriteNote": "元画像を変更",
  "top.menu.trash": "除外をゴミ箱へ…",
  "top.menu.trashCount": "{count}枚",
  "top.trashConfirm": "除外済み {count} 枚をOSのゴミ箱へ移動します。",
  "top.trashIrreversible": "この操作はアプリ内では元に戻せません。",
  "top.trashMove": "ゴミ箱へ移動",
  "top.trashMoving": "移動中…",
  "top.groupNoMatch": "類似グループは見つかりませんでした",
  "top.groupMatched": "{count} グループ見つかりました",
  "top.groupDiscarded": "グループ化中にフォルダが変更されたため、結果を破棄しました",
  "top.backupTitle": "編集データのバックアップ / 復元",
  "top.overwriteSaving": "保存中…",
  "top.overwrite": "上書き保存",
  "top.export": "書き出し",
  "top.overwriteConfirm": "元画像を現在の編集内容で上書きします。",
  "top.irreversibleConfirm": "この操作は取り消せません。続けますか？",
  "top.groupCancelling": "グループ化を中止",
  "top.groupCancelled": "類似グループ化をキャンセルしました",
  "top.contactSheet": "コンタクトシート",
  "top.gridView": "グリッド表示",
  "filter.exifPlaceholder": "カメラ・レンズ・ISO・撮影日",
  "filter.statusAria": "選別状態",
  "filter.picked": "採用",
  "filter.rejected": "除外",
  "filter.unrated": "未選別",
  "filter.focusWarning": "ピント注意",
  "filter.aria": "メタデータフィルタ",
  "filter.label": "絞り込み",
  "filter.ratingTitle": "この値以上のレーティングのみ表示",
  "filter.ratingAria": "★{rating}以上",
  "filter.labelAria": "ラベル: {label}",
  "filter.none": "ラベルなし",
  "similar.mode": "類似グループ化モード",
  "similar.mode.standard": "高速",
  "similar.mode.precise": "標準",
  "similar.mode.high": "高精度",
  "similar.mode.exact": "完全一致",
  "similar.exifTime": "時間",
  "similar.exifTimeUnit": "分",
  "similar.exifTimeSecUnit": "秒以内",
  "similar.exifGps": "撮影場所",
  "similar.exifGpsUnit": "m以内",
  "similar.model.confirm": "高精度モードで使うAIモデル（DINOv2-small、約{size}MB）を Hugging Face からダウンロードします。画像などのデータは送信しません。ダウンロードしますか？",
  "develop.copyAll": "全ての設定を選択中の画像に反映",
  "develop.copyAllTitle": "表示中の画像の現像設定（全項目）をチェック済みの画像へコピーする。トリミング・変形は含まない",
  "develop.copyAllConfirm": "{count} 枚の現像設定を、表示中の画像の設定で上書きします。トリミング・変形は変更されません。よろしいですか？",
  "common.cancel": "キャンセル",
  "common.close": "閉じる",
  "common.unselected": "未選択",
  "common.loading": "読み込み中…",
  "color.red": "赤",
  "color.yellow": "黄",
  "color.green": "緑",
  "color.blue": "青",
  "color.purple": "紫",
  "folder.favorites": "お気に入り",
  "folder.favoriteHint": "フォルダの ☆ で登録",
  "folder.remove": "削除",
  "folder.recents": "最近開いたフォルダ",
  "folder.noHistory": "履歴なし",
  "folder.folders": "フォルダ",
  "folder.noSubfolders": "サブフォルダなし",
  "folder.includeSubfolders": "サブフォルダの画像を含める",
  "folder.unreadable": "読み取り不可",
  "folder.selectRoot": "フォルダを開く",
  "folder.addFavorite": "お気に入りに追加",
  "folder.removeFavorite": "お気に入りから削除",
  "folder.removeRecent": "履歴から削除",
  "folder.revealFinder": "Finderで表示",
  "folder.revealExplorer": "エクスプローラーで表示",
  "folder.rename": "フォルダ名の変更",
  "folder.newName": "新しいフォルダ名",
  "folder.trash": "ゴミ箱に入れる",
  "folder.trashConfirm": "このフォルダと中のファイルをゴミ箱に移動します。",
  "loading.scan": "フォルダを確認中",
  "loading.metadata": "画像情報を確認中",
  "loading.takenAt": "撮影日時を取得中",
  "loading.sort": "並び替え中",
  "loading.sidecar": "メタデータを読み込み中",
  "loading.focus": "ピントを評価中",
  "loading.grouping": "類似グループ化中",
  "loading.modelDownload": "AIモデルをダウンロード中",
  "thumbMenu.target": "{count}枚に適用",
  "thumbMenu.picked": "採用",
  "thumbMenu.rejected": "除外",
  "thumbMenu.clearSelection": "採用・除外を解除",
  "thumbMenu.rating": "レート",
  "thumbMenu.ratingNone": "なし",
  "thumbMenu.label": "ラベル",
  "thumbMenu.labelNone": "なし",
  "thumbMenu.label.red": "赤",
  "thumbMenu.label.yellow": "黄",
  "thumbMenu.label.green": "緑",
  "thumbMenu.label.blue": "青",
  "thumbMenu.label.purple": "紫",
  "metadata.undoHint": "Undo 1回で元に戻せます",
  "metadata.targetCount": "評価・採用状態: {count}枚に適用",
  "panel.histogram": "ヒストグラム",
  "panel.develop": "現像",
  "panel.transform": "補正",
  "panel.metadata": "メタデータ",
  "panel.exif": "Exif",
  "exif.empty": "Exif データなし",
  "preview.selectFolder": "左のエクスプローラーからフォルダを選択してください",
  "preview.fit": "フィット",
  "preview.zoom": "ズーム",
  "preview.zoomReset": "ズームリセット",
  "filmstrip.thumbSize": "サムネイルサイズ",
  "filmstrip.noImages": "画像なし",
  "filmstrip.noFilterResults": "フィルタ条件に該当する画像なし",
  "contactSheet.windowTitle": "コンタクトシート — Tarvilo",
  "contactSheet.title": "コンタクトシート",
  "contactSheet.thumbSize": "サムネイルサイズ",
  "contactSheet.noImages": "メインウインドウでフォルダを開いてください",
  "contactSheet.noFilterResults": "フィルタ条件に該当する画像なし",
  "contactSheet.metaBar": "メタデータ編集バー",
  "contactSheet.rating": "レーティング",
  "contactSheet.ratingNone": "なし",
  "contactSheet.label": "ラベル",
  "kb.selectionAutoAdvance": "採用・除外時に自動で次の写真へ進む",
  "kb.search": "アクションを検索…",
  "kb.resetAll": "すべてリセット",
  "kb.resetBinding": "デフォルトに戻す",
  "kb.listening": "キーを入力してください…",
  "kb.pressEscape": "Esc でキャンセル",
  "kb.conflict": "競合あり",
  "kb.category.navigate": "ナビゲーション",
  "kb.category.rating": "レーティング",
  "kb.category.label": "カラーラベル",
  "kb.category.exposure": "露出調整",
  "kb.category.rotation": "回転調整",
  "kb.category.view": "表示",
  "kb.action.navigate.prev": "前の画像",
  "kb.action.navigate.next": "次の画像",
  "kb.action.rating.0": "レーティング 0（なし）",
  "kb.action.rating.1": "レーティング ★",
  "kb.action.rating.2": "レーティング ★★",
  "kb.action.rating.3": "レーティング ★★★",
  "kb.action.rating.4": "レーティング ★★★★",
  "kb.action.rating.5": "レーティング ★★★★★",
  "kb.action.label.clear": "ラベルなし",
  "kb.action.label.red": "赤ラベル",
  "kb.action.label.yellow": "黄ラベル",
  "kb.action.label.green": "緑ラベル",
  "kb.action.label.blue": "青ラベル",
  "kb.action.label.purple": "紫ラベル",
  "kb.action.selection.picked": "採用",
  "kb.action.selection.rejected": "除外",
  "kb.action.selection.reset": "採用・除外をリセット",
  "kb.action.exposure.decrease.large": "露出 −0.1 EV",
  "kb.action.exposure.decrease.small": "露出 −0.01 EV",
  "kb.action.exposure.increase.small": "露出 +0.01 EV",
  "kb.action.exposure.increase.large": "露出 +0.1 EV",
  "kb.action.rotation.decrease.large": "回転 −1°",
  "kb.action.rotation.decrease.small": "回転 −0.1°",
  "kb.action.rotation.increase.small": "回転 +0.1°",
  "kb.action.rotation.increase.large": "回転 +1°",
  "kb.action.rotation.autoHorizon": "自動水平",
  "kb.action.crop.toggle": "クロップ編集の開始/完了",
  "kb.action.view.grid": "グリッド表示の切り替え",
};

const en: TextTable = {
  "updates.badge": "Update available",
  "updates.badgeDetails": "Update details",
  "updates.confirm": "Update to the latest version (v{version})?",
  "updates.yes": "Yes",
  "updates.no": "No",
  "updates.idle": "",
  "updates.checking": "Checking for updates…",
  "updates.current": "You are up to date",
  "updates.available": "v{version} is available",
  "updates.downloading": "Downloading v{version}…",
  "updates.waiting": "The update will install after current operations finish",
  "updates.preparing": "Saving edits…",
  "updates.installing": "Installing v{version}…",
  "updates.restart-required": "Update installed. Please restart Tarvilo",
  "updates.error": "Could not complete the update. Check again manually or visit the download page",
  "updates.notes": "Release notes",
  "updates.update": "Update",
  "updates.later": "Later",
  "updates.download": "Download page",
  "updates.linkError": "Could not open the page in your browser",
  "settings.tab.updates": "Updates",
  "settings.updates.notifications": "Notify me about updates",
  "settings.updates.autoUpdate": "Update to the latest version automatically",
  "settings.updates.hint": "Automatic updates skip confirmation, wait for active tasks and save edits, then update and restart. Automatic updates work even with notifications disabled.",
  "settings.updates.saveError": "The setting could not be saved.",
  "settings.tab.cache": "Cache",
  "settings.tab.similarity": "Similarity",
  "settings.tab.keyboard": "Keyboard",
  "settings.tab.language": "Language",
  "settings.cache.maxSize": "Maximum size",
  "settings.cache.maxSizeUnit": "MB",
  "settings.cache.maxSizeHint": "0 means no limit",
  "settings.cache.maxAge": "Keep for",
  "settings.cache.maxAgeUnit": "days",
  "settings.cache.maxAgeHint": "0 means no limit",
  "settings.cache.current": "Current cache",
  "settings.cache.files": "files",
  "settings.cache.apply": "Apply",
  "settings.cache.clear": "Clear Cache",
  "settings.cache.clearing": "Clearing…",
  "settings.cache.rawThumbnails": "Show RAW edits in thumbnails",
  "settings.cache.rawThumbnailsHint": "Thumbnails update after the viewed RAW preview finishes developing. This may slow down the app.",
  "settings.cache.location": "Current cache location",
  "settings.cache.chooseDirectory": "Choose Folder",
  "settings.cache.defaultDirectory": "Use Default",
  "settings.cache.locationHint": "The cache is kept in lenscradle-cache inside the chosen folder. After applying, the existing cache moves there at the next start.",
  "settings.cache.selectedDirectory": "Chosen location (not applied)",
  "settings.cache.pendingDirectory": "Location from the next start",
  "settings.cache.applying": "Applying…",
  "settings.similarity.hint": "Algorithm, precision, and threshold. Default values are recommended.",
  "settings.similarity.reset": "Reset to defaults",
  "settings.similarity.desc.algorithm": "Algorithm: Fast uses perceptual hashes, Standard uses MobileNetV3 and High Accuracy uses DINOv2-small deep features (better at telling composition and subjects apart, slightly heavier), EXIF DateTime groups by shooting time, EXIF GPS groups by location distance. Exact Match compares pixels.",
  "settings.similarity.desc.hashSize": "Hash Size (Fast only): Ignored for Standard, High Accuracy, EXIF modes, and Exact Match.",
  "settings.similarity.desc.threshold": "Threshold: Fast uses Hamming distance (lower = stricter), Standard and High Accuracy use cosine similarity % 50–99 (higher = stricter). EXIF DateTime: max minutes apart. EXIF GPS: max meters apart. Unused for Exact Match.",
  "settings.similarity.models": "AI models used and their licences (click for the full text)",
  "settings.similarity.model.label": "AI model for High Accuracy",
  "settings.similarity.model.downloaded": "Downloaded (DINOv2-small)",
  "settings.similarity.model.notDownloaded": "Not downloaded (about {size} MB, fetched from Hugging Face on first use)",
  "settings.similarity.model.download": "Download now",
  "settings.similarity.model.downloading": "Downloading… {percent}%",
  "settings.similarity.unit.minutes": "min",
  "settings.similarity.unit.meters": "m",
  "settings.language.system": "System default",
  "settings.language.ja": "日本語",
  "settings.language.en": "English",
  "app.folder": "Folders",
  "app.edit": "Edit",
  "app.filmstrip": "Filmstrip",
  "pane.close": "Close pane",
  "xmp.title": "Export XMP",
  "xmp.export": "Export XMP",
  "xmp.exporting": "Exporting…",
  "xmp.count": "Images: {count}",
  "xmp.compatibility": "Exports rating, label, exposure, contrast, highlights, shadows and saturation. Different rendering engines may produce different results.",
  "xmp.formatNote": "For RAW, place the matching .xmp next to the original for Lightroom. JPEG embeds XMP in the original image without creating a copy or separate XMP file. Other formats use filename.extension.xmp. Crop, rotation and custom tone settings are preserved as Tarvilo data.",
  "xmp.noOverwrite": "JPEG updates only XMP metadata without recompressing pixels. Existing external XMP files are never overwritten.",
  "xmp.chooseFolder": "Change output folder",
  "xmp.outputFolder": "XMP file output folder (does not apply to JPEG)",
  "xmp.completed": "Exported {count} XMP files",
  "nksc.title": "Export Edits for NX Studio",
  "nksc.export": "Export",
  "nksc.exporting": "Exporting…",
  "nksc.count": "Images: {count} (NEF/NRW)",
  "nksc.skipped": "Skipped: {count} (not NEF/NRW)",
  "nksc.none": "There are no NEF/NRW images to export.",
  "nksc.description": "Exports ratings, labels, crop, tilt (±10°), rotation, Nikon exposure, WB (including automatic), 35 standard, Creative, D2XMODE and other Picture Controls, noise reduction and Active D-Lighting to NKSC_PARAM in each image's folder. All app settings are also saved to tarvilo.",
  "nksc.notConverted": "Unsupported development values and pick/reject are listed per image after export. Other NKSC data is preserved, and the previous file is saved to tarvilo/nksc-backups. Rendering and rotated image sizes may differ between engines.",
  "nksc.overwriteWarning": "Ratings, labels and supported development/transform settings in NX Studio will be overwritten. Images without transforms will have their NX Studio crop, tilt and rotation cleared.",
  "nksc.clearWarning": "{count} images without a rating or label will have their NX Studio rating and label cleared.",
  "nksc.reloadNote": "If NX Studio is open, switch to another folder and back. Restart NX Studio if development settings are still cached.",
  "nksc.completed": "Exported {count} images",
  "nksc.failed": "{count} images could not be exported",
  "nksc.sidecarSaved": " (app settings saved)",
  "nksc.notExported": "{count} images have settings not converted for NX Studio (all settings retained in tarvilo)",
  "top.rotateGroup": "Rotate 90 degrees",
  "top.rotateLeft": "Rotate left 90°",
  "top.rotateRight": "Rotate right 90°",
  "top.selectAll": "Select All",
  "top.undo": "Undo (Cmd/Ctrl+Z)",
  "top.redo": "Redo (Cmd/Ctrl+Shift+Z)",
  "top.clearSelection": "Clear Selection",
  "top.sort": "Photo Sort",
  "top.sort.fileName": "File Name",
  "top.sort.takenAt": "Date Taken",
  "top.sort.modifiedAt": "Date Modified",
  "top.sortDirection": "Sort Direction",
  "top.sort.asc": "Ascending",
  "top.sort.desc": "Descending",
  "top.groupClear": "Ungroup",
  "top.groupSimilar": "Group Similar Photos",
  "top.clear": "Clear",
  "top.groupSimilarShort": "Group Similar",
  "top.evaluateFocus": "Evaluate Focus",
  "top.stopFocus": "Stop Evaluation",
  "top.sortLabel": "Sort",
  "top.compareTitle": "Compare",
  "top.compareWindowTitle": "Compare — Tarvilo",
  "top.fullscreen": "Fullscreen",
  "top.organize": "Move Selected Images…",
  "top.moreActions": "More actions",
  "top.groupConditions": "Grouping conditions",
  "top.menu.saveLink": "Save & Integrations",
  "top.menu.irreversible": "Irreversible actions",
  "top.menu.xmp": "Export XMP…",
  "top.menu.nksc": "Export Edits for NX Studio…",
  "top.menu.backup": "Back up / Restore…",
  "top.menu.overwrite": "Overwrite Original…",
  "top.menu.overwriteNote": "Modifies original",
  "top.menu.trash": "Move Rejected to Trash…",
  "top.menu.trashCount": "{count} photos",
  "top.trashConfirm": "Move {count} rejected photos to the Trash.",
  "top.trashIrreversible": "This cannot be undone in the app.",
  "top.trashMove": "Move to Trash",
  "top.trashMoving": "Moving…",
  "top.groupNoMatch": "No similar groups found",
  "top.groupMatched": "{count} groups found",
  "top.groupDiscarded": "The folder changed during grouping, so the results were discarded",
  "top.backupTitle": "Back up / restore edit data",
  "top.overwriteSaving": "Saving...",
  "top.overwrite": "Overwrite",
  "top.export": "Export",
  "top.overwriteConfirm": "The original will be overwritten with the current edits.",
  "top.irreversibleConfirm": "This cannot be undone. Continue?",
  "top.groupCancelling": "Cancelling",
  "top.groupCancelled": "Similar grouping cancelled",
  "top.contactSheet": "Contact Sheet",
  "top.gridView": "Grid view",
  "filter.exifPlaceholder": "Camera, lens, ISO, date",
  "filter.statusAria": "Pick status",
  "filter.picked": "Picked",
  "filter.rejected": "Rejected",
  "filter.unrated": "Unmarked",
  "filter.focusWarning": "Focus warning",
  "filter.aria": "Metadata filter",
  "filter.label": "Filter",
  "filter.ratingTitle": "Show only photos rated at least this",
  "filter.ratingAria": "At least {rating} stars",
  "filter.labelAria": "Label: {label}",
  "filter.none": "No label",
  "similar.mode": "Similarity Mode",
  "similar.mode.standard": "Fast",
  "similar.mode.precise": "Standard",
  "similar.mode.high": "High Accuracy",
  "similar.mode.exact": "Exact Match",
  "similar.exifTime": "Time",
  "similar.exifTimeUnit": "min",
  "similar.exifTimeSecUnit": "sec",
  "similar.exifGps": "Location",
  "similar.exifGpsUnit": "m",
  "similar.model.confirm": "Download the AI model for High Accuracy (DINOv2-small, about {size} MB) from Hugging Face? No photos or other data are sent.",
  "develop.copyAll": "Copy All Develop Settings",
  "develop.copyAllTitle": "Copy every develop setting of the photo shown to the checked photos. Crop and transform are not included",
  "develop.copyAllConfirm": "Overwrite the develop settings of {count} photos with those of the photo shown? Crop and transform are not changed.",
  "common.cancel": "Cancel",
  "common.close": "Close",
  "common.unselected": "Not selected",
  "common.loading": "Loading...",
  "color.red": "Red",
  "color.yellow": "Yellow",
  "color.green": "Green",
  "color.blue": "Blue",
  "color.purple": "Purple",
  "folder.favorites": "Favorites",
  "folder.favoriteHint": "Use ☆ on any folder",
  "folder.remove": "Remove",
  "folder.recents": "Recent Folders",
  "folder.noHistory": "No history",
  "folder.folders": "Folders",
  "folder.noSubfolders": "No subfolders",
  "folder.includeSubfolders": "Include images in subfolders",
  "folder.unreadable": "Unreadable",
  "folder.selectRoot": "Open Folder",
  "folder.addFavorite": "Add to favorites",
  "folder.removeFavorite": "Remove from favorites",
  "folder.removeRecent": "Remove from history",
  "folder.revealFinder": "Show in Finder",
  "folder.revealExplorer": "Show in Explorer",
  "folder.rename": "Rename Folder",
  "folder.newName": "New folder name",
  "folder.trash": "Move to Trash",
  "folder.trashConfirm": "Move this folder and its contents to the trash.",
  "loading.scan": "Scanning folders",
  "loading.metadata": "Reading image information",
  "loading.takenAt": "Reading capture dates",
  "loading.sort": "Sorting images",
  "loading.sidecar": "Loading metadata",
  "loading.focus": "Evaluating focus",
  "loading.grouping": "Grouping similar photos",
  "loading.modelDownload": "Downloading AI model",
  "thumbMenu.target": "Apply to {count} photos",
  "thumbMenu.picked": "Pick",
  "thumbMenu.rejected": "Reject",
  "thumbMenu.clearSelection": "Clear Pick / Reject",
  "thumbMenu.rating": "Rating",
  "thumbMenu.ratingNone": "None",
  "thumbMenu.label": "Label",
  "thumbMenu.labelNone": "None",
  "thumbMenu.label.red": "Red",
  "thumbMenu.label.yellow": "Yellow",
  "thumbMenu.label.green": "Green",
  "thumbMenu.label.blue": "Blue",
  "thumbMenu.label.purple": "Purple",
  "metadata.undoHint": "Undo once to restore all changes",
  "metadata.targetCount": "Rating, label and pick status: apply to {count} photos",
  "panel.histogram": "Histogram",
  "panel.develop": "Develop",
  "panel.transform": "Adjust",
  "panel.metadata": "Metadata",
  "panel.exif": "Exif",
  "exif.empty": "No Exif data",
  "preview.selectFolder": "Choose a folder from the explorer on the left",
  "preview.fit": "Fit",
  "preview.zoom": "Zoom",
  "preview.zoomReset": "Reset zoom",
  "filmstrip.thumbSize": "Thumbnail size",
  "filmstrip.noImages": "No images",
  "filmstrip.noFilterResults": "No images match the filter",
  "contactSheet.windowTitle": "Contact Sheet — Tarvilo",
  "contactSheet.title": "Contact Sheet",
  "contactSheet.thumbSize": "Thumbnail size",
  "contactSheet.noImages": "Open a folder in the main window",
  "contactSheet.noFilterResults": "No images match the filter",
  "contactSheet.metaBar": "Metadata bar",
  "contactSheet.rating": "Rating",
  "contactSheet.ratingNone": "None",
  "contactSheet.label": "Label",
  "kb.selectionAutoAdvance": "Move to the next photo after pick or reject",
  "kb.search": "Search actions…",
  "kb.resetAll": "Reset all",
  "kb.resetBinding": "Reset to default",
  "kb.listening": "Press a key…",
  "kb.pressEscape": "Press Esc to cancel",
  "kb.conflict": "Conflict",
  "kb.category.navigate": "Navigation",
  "kb.category.rating": "Rating",
  "kb.category.label": "Color Label",
  "kb.category.exposure": "Exposure",
  "kb.category.rotation": "Rotation",
  "kb.category.view": "View",
  "kb.action.navigate.prev": "Previous Image",
  "kb.action.navigate.next": "Next Image",
  "kb.action.rating.0": "Rating 0 (none)",
  "kb.action.rating.1": "Rating ★",
  "kb.action.rating.2": "Rating ★★",
  "kb.action.rating.3": "Rating ★★★",
  "kb.action.rating.4": "Rating ★★★★",
  "kb.action.rating.5": "Rating ★★★★★",
  "kb.action.label.clear": "No Label",
  "kb.action.label.red": "Red Label",
  "kb.action.label.yellow": "Yellow Label",
  "kb.action.label.green": "Green Label",
  "kb.action.label.blue": "Blue Label",
  "kb.action.label.purple": "Purple Label",
  "kb.action.selection.picked": "Pick",
  "kb.action.selection.rejected": "Reject",
  "kb.action.selection.reset": "Reset pick/reject",
  "kb.action.exposure.decrease.large": "Exposure −0.1 EV",
  "kb.action.exposure.decrease.small": "Exposure −0.01 EV",
  "kb.action.exposure.increase.small": "Exposure +0.01 EV",
  "kb.action.exposure.increase.large": "Exposure +0.1 EV",
  "kb.action.rotation.decrease.large": "Rotation −1°",
  "kb.action.rotation.decrease.small": "Rotation −0.1°",
  "kb.action.rotation.increase.small": "Rotation +0.1°",
  "kb.action.rotation.increase.large": "Rotation +1°",
  "kb.action.rotation.autoHorizon": "Auto level",
  "kb.action.crop.toggle": "Start/finish crop editing",
  "kb.action.view.grid": "Toggle grid view",
};

export const interfaceTexts: Readonly<{ ja: TextTable; en: TextTable }> = { ja, en };
