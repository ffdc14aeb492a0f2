// Texts answered by the folder commands.
#pragma once
#include <string_view>

namespace tarvilo::browse::texts {

inline constexpr std::string_view kScanCancelled = "フォルダ読み込みをキャンセルしました";
inline constexpr std::string_view kNotADirectory = "not a directory: ";

}  // namespace tarvilo::browse::texts
