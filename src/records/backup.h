// Backups of a folder's edit data: the record files of its data folders (and
// of the folders below it) copied into a "tarvilo.backup_<stamp>" folder
// beside the photos, listed, previewed, restored and deleted. Photos are never
// copied.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "records/backup_manifest.h"

namespace tarvilo {

inline constexpr std::string_view kBackupPrefix = "tarvilo.backup_";
inline constexpr std::string_view kLegacyBackupPrefix = "lenscradle.backup_";
inline constexpr std::string_view kBackupManifestName = "backup-manifest.json";

bool is_backup_folder_name(std::string_view name);
// Hidden folders, data folders and backups: never edit data, never entered.
bool is_skipped_folder_name(std::string_view name);

// The record files directly inside one data folder (".json", except the hash
// cache and a manifest), in the order the folder lists them; a missing data
// folder has none; links are refused.
Result<std::vector<std::filesystem::path>> list_record_files(const std::filesystem::path& data_dir);
// The record files of one photo folder, legacy and current merged by name
// (the current folder wins), in ascending byte order of the names.
Result<std::vector<std::filesystem::path>> collect_record_files(const std::filesystem::path& photo_dir);
// The folder itself, then (with subfolders) every real folder below it in a
// pre-order walk that does not follow links and skips skipped names.
Result<std::vector<std::filesystem::path>> collect_backup_folders(const std::filesystem::path& folder,
                                                                  bool include_subfolders);
// nullopt for a flat backup; the relative folders of a nested one, as its
// manifest holds them (see backup_manifest.h for their form).
Result<std::optional<std::vector<std::string>>> read_backup_manifest(const std::filesystem::path& backup);
// base joined with a relative folder of a manifest, refusing anything that
// could step outside base or through something that is not a real folder.
Result<std::filesystem::path> resolve_backup_folder(const std::filesystem::path& base, std::string_view relative);

// Writes a new backup and answers its path as text. The backup is built in a
// hidden staging folder and published under its name only once it is
// complete and reads back as check_backup_restores requires; staging folders
// that a killed run left in `folder` are removed first.
Result<std::string> make_backup(const std::filesystem::path& folder, bool include_subfolders);

// One folder that a backup copied.
struct CopiedFolder {
  std::filesystem::path source;    // the photo folder
  std::filesystem::path relative;  // below the backed-up folder; empty for itself
  std::vector<std::string> names;  // the record files copied, by file name
};
// Whether `backup`, read as a restore reads it, gives back exactly what was
// copied into it from `folder`: a manifest exactly when nested, naming the
// copied folders in order, each entry naming the folder it came from, and
// every place holding exactly the files copied there.
Status check_backup_restores(const std::filesystem::path& folder, const std::filesystem::path& backup, bool nested,
                             const std::vector<CopiedFolder>& copied);

struct BackupCounts {
  uint64_t folders = 0;
  uint64_t files = 0;
};
Result<BackupCounts> count_backup_sources(const std::filesystem::path& folder, bool include_subfolders);

// The BackupInfo array of the backups directly inside folder, newest first.
Result<Json> list_backups(const std::filesystem::path& folder);

Status restore_backup(const std::filesystem::path& folder, const std::filesystem::path& backup);
Status delete_backup(const std::filesystem::path& backup);

// Record saves hold this shared; a restore holds it exclusively from its
// safety backup to its last write, so a save is either in the safety backup
// or lands after the restored records, never lost between the two. Saves
// never wait for it on the window's thread (see record_commands.cpp).
std::shared_mutex& records_restore_mutex();

}  // namespace tarvilo
