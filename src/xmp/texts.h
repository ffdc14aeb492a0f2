// Texts of the XMP property setter, as NX Studio's files word them.
#pragma once
#include <string_view>

namespace tarvilo::texts {

// Ends in a colon and a space because the detail is appended straight after it.
inline constexpr std::string_view kNkscXmlUnreadable = "NKSCのXMLを解析できません: ";
inline constexpr std::string_view kXmlUnmatchedEndTag = "対応しない終了タグがあります";
inline constexpr std::string_view kXmlMissingEndTag = "終了タグがありません";
inline constexpr std::string_view kXmlNoRoot = "ルート要素がありません";
inline constexpr std::string_view kXmlSecondRoot = "ルート要素が複数あります";
inline constexpr std::string_view kXmlTextOutsideRoot = "ルート要素の外に文字列があります";
inline constexpr std::string_view kNkscNoDescription = "NKSCの評価・ラベル情報に rdf:Description がありません";
// The blanks at the end of this text and at the start of the suffix set off the property's local
// name, which stands between them.
inline constexpr std::string_view kNkscDuplicatePrefix = "NKSCの評価・ラベル情報に ";
inline constexpr std::string_view kNkscDuplicateSuffix = " が複数あります";

}  // namespace tarvilo::texts
