// Texts answered by the folder commands.
#pragma once
#include <string_view>

namespace tarvilo::browse::texts {

inline constexpr std::string_view kScanCancelled = "フォルダ読み込みをキャンセルしました";
inline constexpr std::string_view kNotADirectory = "not a directory: ";
// A browse whose work failed outright (no listing and no error of its own):
// the front-end shows this in the folder explorer's error line.
inline constexpr std::string_view kListingFailed = "画像一覧を取得できませんでした";

}  // namespace tarvilo::browse::texts
