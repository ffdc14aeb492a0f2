// Texts answered by the command layer and the core helpers. Subsystems keep
// their own texts beside their code in <area>/texts.h; this table holds the
// ones shared by every command.
#pragma once
#include <string_view>

namespace tarvilo::texts {

inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";
inline constexpr std::string_view kNotImplemented = "未実装のコマンドです: ";
inline constexpr std::string_view kDevtoolsDebugOnly = "検証ツールはデバッグビルドでのみ使用できます";
inline constexpr std::string_view kUpdatePreparing = "更新準備中のため操作できません";
inline constexpr std::string_view kUpdateBusy = "UPDATE_BUSY";
inline constexpr std::string_view kNulInPath = "path contains a NUL byte";
// Relative paths would be taken against the program's working folder, which
// no photo or folder the front-end names is relative to.
inline constexpr std::string_view kRelativePath = "path is not absolute";

}  // namespace tarvilo::texts
