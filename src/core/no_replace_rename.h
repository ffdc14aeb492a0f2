// Renaming a file or folder only when its new name is free: the one way every
// feature that must never replace what is already there gives something a
// new name (publishing a backup, renaming a folder, migrating a legacy
// record, moving a photo).
#pragma once
#include <filesystem>

namespace tarvilo {

// Renames `from` to `to` unless something (a file, a folder, a link, even an
// empty folder) already has that name. Answers 0, or the errno of the
// failure: EEXIST whenever the name is taken.
//
// renameat2(RENAME_NOREPLACE) does it in one step. Volumes that refuse the
// flag (NFS clients, FUSE file systems such as ntfs-3g) get a fallback:
// a file takes its new name as a hard link, which never replaces anything,
// and then loses the old one (a kill between the two leaves both names on
// the one file, never neither); a folder, or a file on a volume without hard
// links, is renamed after a check that the name is free. That check and the
// rename run under one process-wide lock, so two renames of this process
// never both take one name; only another program creating the name in that
// instant can lose an empty folder to it (a non-empty one makes the rename
// fail).
[[nodiscard]] int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace tarvilo
