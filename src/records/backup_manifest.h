// The manifest of a nested backup, "backup-manifest.json": the folders the
// backup holds, as paths relative to the folder that was backed up, in
// compact JSON {"version":1,"folders":[...]}.
//
// An entry is the relative path as text with "/" between the folder names
// (the empty text for the backed-up folder itself) whenever every name in it
// is valid UTF-8 and holds neither ":" nor "\": the form every reader of
// these backups knows, and the one older backups hold. Any other path is
// written as "escaped:" followed by the names joined by "/", in which "%",
// ":", "\", control bytes and every byte of an invalid UTF-8 sequence are
// "%" and two upper-case hexadecimal digits. That form gives the names back
// byte for byte, and a reader that does not know it refuses the entry (it
// holds a ":") instead of restoring into some other folder.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace tarvilo {

inline constexpr std::string_view kEscapedEntryPrefix = "escaped:";

struct BackupManifest {
  uint32_t version = 0;
  std::vector<std::string> folders;
};

// The stored text, or the JSON reader's message for one of the wrong shape
// (an object with both keys, other keys ignored and none repeated, or the
// array [version, folders]).
Result<BackupManifest> parse_backup_manifest(std::string_view text);
std::string backup_manifest_text(const std::vector<std::string>& folders);

// The entry of a folder given relative to the backed-up folder.
std::string manifest_entry(const std::filesystem::path& relative);

// The folder names of an entry, in order (none for the backed-up folder
// itself). Refused ("バックアップの相対パスが不正です"): ":" or "\" outside the
// escaped form, a malformed escape, an empty name, a name holding "/" or a
// NUL byte, and names that are never backed up ("." and "..", hidden names,
// data folders, backups).
Result<std::vector<std::string>> manifest_entry_names(std::string_view entry);

}  // namespace tarvilo
