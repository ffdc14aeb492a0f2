// Backups of edit data over generated folder trees: creation (flat and
// nested), listing, preview, restore and deletion, through the real
// dispatcher where the command's own rules matter.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <climits>
#include <thread>

#include "commands/command_table.h"
#include "commands/update_guard.h"
#include "records/backup.h"
#include "records/record_commands.h"
#include "records/sidecar_store.h"
#include "tests/support/dispatch_harness.h"
#include "tests/support/fake_shell.h"
#include "tests/support/file_call_shim.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace tarvilo {
namespace {

namespace fs = std::filesystem;
using testing::folder_names;
using testing::read_bytes;
using testing::ScratchDir;
using testing::write_bytes;

Dispatcher& dispatcher() {
  static testing::FakeShell shell{{"main"}};
  static Dispatcher* d = [] {
    auto* disp = new Dispatcher;
    disp->shell = &shell;
    register_records_commands(disp->table);
    return disp;
  }();
  return *d;
}

Result<Json> call(std::string_view name, Json args) { return testing::call_command(dispatcher(), name, std::move(args)); }

std::vector<fs::path> backups_in(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (is_backup_folder_name(e.path().filename().string())) out.push_back(e.path());
  }
  return out;
}

// root/tarvilo/{a.jpg.json, focus_scores.json, hashes.json}, root/lenscradle/old.jpg.json,
// root/2024/tarvilo/b.jpg.json, root/2024/day1/tarvilo/c.jpg.json, root/.hidden/x/tarvilo/h.json
void lay_out_tree(const fs::path& root) {
  write_bytes(root / "tarvilo" / "a.jpg.json", R"({"rating":1})");
  write_bytes(root / "tarvilo" / "focus_scores.json", "{}");
  write_bytes(root / "tarvilo" / "hashes.json", "{}");
  write_bytes(root / "tarvilo" / "notes.txt", "keep");
  write_bytes(root / "lenscradle" / "old.jpg.json", R"({"rating":4})");
  write_bytes(root / "2024" / "tarvilo" / "b.jpg.json", R"({"rating":2})");
  write_bytes(root / "2024" / "day1" / "tarvilo" / "c.jpg.json", R"({"rating":3})");
  write_bytes(root / ".hidden" / "x" / "tarvilo" / "h.jpg.json", "{}");
  write_bytes(root / "empty" / "photo.jpg", "");
}

TEST(Backup, NestedBackupCopiesEveryFolderAndWritesTheManifest) {
  ScratchDir dir;
  lay_out_tree(dir.path);
  auto made = make_backup(dir.path, true);
  ASSERT_TRUE(made) << made.error();
  fs::path backup = *made;
  EXPECT_TRUE(backup.filename().string().starts_with("tarvilo.backup_"));
  EXPECT_EQ(backup.filename().string().size(), std::string("tarvilo.backup_20250314_091502").size());
  Json manifest = Json::parse(read_bytes(backup / "backup-manifest.json"));
  EXPECT_EQ(read_bytes(backup / "backup-manifest.json").find(' '), std::string::npos);
  EXPECT_EQ(manifest["version"], 1);
  std::set<std::string> listed(manifest["folders"].begin(), manifest["folders"].end());
  EXPECT_EQ(listed, (std::set<std::string>{"", "2024", "2024/day1"}));
  EXPECT_EQ(manifest["folders"][0], "");
  EXPECT_EQ(folder_names(backup / "data" / "tarvilo"),
            (std::set<std::string>{"a.jpg.json", "focus_scores.json", "old.jpg.json"}));
  EXPECT_EQ(read_bytes(backup / "data" / "2024" / "day1" / "tarvilo" / "c.jpg.json"), R"({"rating":3})");
  EXPECT_EQ(folder_names(backup), (std::set<std::string>{"backup-manifest.json", "data"}));
  // No staging folder is left beside the photos.
  for (const auto& name : folder_names(dir.path)) EXPECT_FALSE(name.ends_with(".staging")) << name;
}

TEST(Backup, FlatBackupTakesOnlyTheChosenFolderAndNamesClashWithSuffixes) {
  ScratchDir dir;
  lay_out_tree(dir.path);
  auto first = make_backup(dir.path, false);
  auto second = make_backup(dir.path, false);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(folder_names(*first), (std::set<std::string>{"a.jpg.json", "focus_scores.json", "old.jpg.json"}));
  // Two backups in one second: the second one gets "_2" (or a later stamp).
  EXPECT_NE(*first, *second);
  if (fs::path(*second).filename().string().size() > fs::path(*first).filename().string().size()) {
    EXPECT_EQ(*second, *first + "_2");
  }
}

// Volumes that refuse renameat2's RENAME_NOREPLACE (NFS clients, FUSE file
// systems such as ntfs-3g on external drives) back up, restore and migrate
// all the same; two backups in one second still both land.
TEST(Backup, BackupsAndRestoresWorkOnVolumesThatRefuseTheNoReplaceFlag) {
  ScratchDir dir;
  write_bytes(dir / "tarvilo" / "a.jpg.json", R"({"rating":1})");
  write_bytes(dir / "sub" / "lenscradle" / "b.jpg.json", R"({"rating":2})");
  testing::ScopedFileCallQuirks quirks({.rename_flags_errno = EINVAL});
  auto first = make_backup(dir.path, true);
  ASSERT_TRUE(first) << first.error();
  auto second = make_backup(dir.path, true);
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(*first, *second);
  EXPECT_EQ(backups_in(dir.path).size(), 2u);
  EXPECT_EQ(read_bytes(dir / "sub" / "tarvilo" / "b.jpg.json"), R"({"rating":2})");  // migrated
  write_bytes(dir / "tarvilo" / "a.jpg.json", R"({"rating":5})");
  auto restored = restore_backup(dir.path, *first);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(read_bytes(dir / "tarvilo" / "a.jpg.json"), R"({"rating":1})");
  EXPECT_EQ(backups_in(dir.path).size(), 3u);
}

// Folder names a photographer's tree may hold. Each must come back from a
// backup byte for byte: the ones with ":" or "\" and the ones that are not
// UTF-8 used to be backed up under one name and listed under another (or not
// at all), so that neither the backup nor the safety backup of a restore
// could ever be restored.
const std::vector<std::string>& odd_folder_names() {
  static const std::vector<std::string> names = {
      "Trip: Kyoto", "a\\b", "c:\\photos\\", "day 1: morning",
      "caf\xe9",              // Latin-1 bytes, not UTF-8
      "\xff\xfe", "bad\x80tail", "cut\xe6\x97",  // invalid and cut-short sequences
      "a\u2215b", "a\u2044b", "a\uFF0Fb",   // look like "/": division slash, fraction slash, full-width
      "a\uFF3Cb", "a\uFF1Ab", "a\u00A5b",   // look like "\" and ":"
      "100%", "%41", "escaped:x", "a\nb", "tab\there", " spaced ", "x.", "京都",
      std::string(255, 'x'), [] { std::string s; for (int i = 0; i < 85; ++i) s += "日"; return s; }(),
      std::string(255, '\xff'), "ok",
  };
  return names;
}

std::string record_of(int i) { return R"({"rating":)" + std::to_string(i % 5 + 1) + "}"; }

TEST(Backup, EveryFolderABackupCopiesIsRestoredUnderItsOwnName) {
  ScratchDir dir;
  const auto& names = odd_folder_names();
  write_bytes(dir / "tarvilo" / "top.jpg.json", record_of(0));
  for (size_t i = 0; i < names.size(); ++i) write_bytes(dir / names[i] / "tarvilo" / "r.jpg.json", record_of(int(i)));
  write_bytes(dir / "Trip: Kyoto" / "a\\b" / "\xff" / "tarvilo" / "deep.jpg.json", record_of(7));
  auto made = make_backup(dir.path, true);
  ASSERT_TRUE(made) << made.error();
  // Names the plain form has always carried keep it; the others are escaped.
  Json manifest = Json::parse(read_bytes(fs::path(*made) / "backup-manifest.json"));
  ASSERT_EQ(manifest["folders"].size(), names.size() + 2);
  for (const std::string entry : manifest["folders"]) {
    if (entry.find(':') != std::string::npos || entry.find('\\') != std::string::npos) {
      EXPECT_TRUE(entry.starts_with("escaped:")) << entry;
    }
  }
  EXPECT_NE(std::find(manifest["folders"].begin(), manifest["folders"].end(), "a\u2215b"), manifest["folders"].end());
  EXPECT_NE(std::find(manifest["folders"].begin(), manifest["folders"].end(), "%41"), manifest["folders"].end());
  auto listed = list_backups(dir.path);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_TRUE((*listed)[0]["error"].is_null()) << (*listed)[0]["error"];
  EXPECT_EQ((*listed)[0]["folderCount"], names.size() + 2);

  // Everything changes after the backup; the restore brings it all back.
  for (size_t i = 0; i < names.size(); ++i) write_bytes(dir / names[i] / "tarvilo" / "r.jpg.json", R"({"rating":0})");
  write_bytes(dir / "Later: too" / "tarvilo" / "new.jpg.json", "{}");
  fs::remove(dir / "Trip: Kyoto" / "a\\b" / "\xff" / "tarvilo" / "deep.jpg.json");
  auto restored = restore_backup(dir.path, *made);
  ASSERT_TRUE(restored) << restored.error();
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(read_bytes(dir / names[i] / "tarvilo" / "r.jpg.json"), record_of(int(i))) << names[i];
  }
  EXPECT_EQ(read_bytes(dir / "Trip: Kyoto" / "a\\b" / "\xff" / "tarvilo" / "deep.jpg.json"), record_of(7));
  EXPECT_FALSE(fs::exists(dir / "Later: too" / "tarvilo" / "new.jpg.json"));
  // No folder was made under some other name.
  std::set<std::string> expected(names.begin(), names.end());
  expected.insert({"tarvilo", "Later: too"});
  for (const fs::path& b : backups_in(dir.path)) expected.insert(b.filename().string());
  EXPECT_EQ(folder_names(dir.path), expected);
  EXPECT_EQ(folder_names(dir / "a\\b"), (std::set<std::string>{"tarvilo"}));

  // The safety backup of that restore holds the changed tree and restores it.
  auto all = backups_in(dir.path);
  ASSERT_EQ(all.size(), 2u);
  fs::path safety = all[0] == fs::path(*made) ? all[1] : all[0];
  ASSERT_TRUE(restore_backup(dir.path, safety));
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(read_bytes(dir / names[i] / "tarvilo" / "r.jpg.json"), R"({"rating":0})") << names[i];
  }
  EXPECT_EQ(read_bytes(dir / "Later: too" / "tarvilo" / "new.jpg.json"), "{}");
  EXPECT_FALSE(fs::exists(dir / "Trip: Kyoto" / "a\\b" / "\xff" / "tarvilo" / "deep.jpg.json"));
}

// The system takes paths of at most PATH_MAX - 1 bytes. A record whose copy
// would lie deeper than that inside the backup is refused before anything
// is written, with a text that says why.
TEST(Backup, ATreeTooDeepForItsBackupIsRefusedUpFront) {
  ScratchDir dir;
  fs::path deep = dir.path;
  // Folders of 200 bytes and a last one that leave the record's own path 60
  // bytes short of the limit: it can be read, but not copied under the
  // staging folder.
  const size_t deep_size = PATH_MAX - 60 - std::string("/tarvilo/a.jpg.json").size();
  while (deep.native().size() + 201 + 10 <= deep_size) deep /= std::string(200, 'd');
  deep /= std::string(deep_size - deep.native().size() - 1, 'e');
  fs::create_directories(deep);
  write_bytes(deep / "tarvilo" / "a.jpg.json", "{}");
  ASSERT_LT((deep / "tarvilo" / "a.jpg.json").native().size(), size_t(PATH_MAX));
  write_bytes(dir / "tarvilo" / "top.jpg.json", "{}");
  auto made = make_backup(dir.path, true);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "パスが長すぎるためバックアップできません: " + deep.string());
  EXPECT_EQ(folder_names(dir.path), (std::set<std::string>{"tarvilo", std::string(200, 'd')}));
  // Without subfolders the same folder backs up.
  EXPECT_TRUE(make_backup(dir.path, false));
}

// A folder opened through a link to it backs up as any other; its backups
// restore through the folder's own path.
TEST(Backup, AFolderReachedThroughALinkBacksUp) {
  ScratchDir dir;
  write_bytes(dir / "real" / "tarvilo" / "a.jpg.json", R"({"rating":1})");
  write_bytes(dir / "real" / "Trip: Kyoto" / "tarvilo" / "b.jpg.json", R"({"rating":2})");
  fs::create_directory_symlink(dir / "real", dir / "link");
  for (bool nested : {false, true}) {
    auto made = make_backup(dir / "link", nested);
    ASSERT_TRUE(made) << nested << ": " << made.error();
    write_bytes(dir / "real" / "tarvilo" / "a.jpg.json", R"({"rating":5})");
    auto restored = restore_backup(dir / "real", dir / "real" / fs::path(*made).filename());
    ASSERT_TRUE(restored) << nested << ": " << restored.error();
    EXPECT_EQ(read_bytes(dir / "real" / "tarvilo" / "a.jpg.json"), R"({"rating":1})") << nested;
  }
}

TEST(Backup, RefusalsLeaveNothingBehind) {
  struct Case {
    const char* name;
    void (*lay_out)(const fs::path&);
    const char* error;
  };
  const Case cases[] = {
      {"no records", [](const fs::path& d) { write_bytes(d / "tarvilo" / "hashes.json", "{}"); },
       "バックアップ対象の編集データが存在しません"},
      {"linked record",
       [](const fs::path& d) {
         write_bytes(d / "tarvilo" / "a.jpg.json", "{}");
         fs::create_symlink(d / "tarvilo" / "a.jpg.json", d / "tarvilo" / "b.jpg.json");
       },
       "リンクされた編集データは対象にできません"},
      {"linked data folder",
       [](const fs::path& d) {
         write_bytes(d / "elsewhere" / "a.jpg.json", "{}");
         fs::create_directory_symlink(d / "elsewhere", d / "tarvilo");
       },
       nullptr},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    c.lay_out(dir.path);
    auto made = make_backup(dir.path, false);
    ASSERT_FALSE(made) << c.name;
    if (c.error) {
      EXPECT_EQ(made.error(), c.error) << c.name;
    } else {
      EXPECT_EQ(made.error(), "リンクされた編集データは対象にできません: " + (dir.path / "tarvilo").string());
    }
    EXPECT_TRUE(backups_in(dir.path).empty()) << c.name;
  }
}

// Runs fn as an unprivileged user when the test runs as root (as CI does),
// so that a file without read permission really cannot be read.
template <class Fn>
bool run_unprivileged(const fs::path& tree, Fn&& fn) {
  if (::geteuid() != 0) return fn();
  // The tree becomes the user's own, so it can also take permissions away.
  for (const auto& e : fs::recursive_directory_iterator(tree)) ::lchown(e.path().c_str(), 65534, 65534);
  ::lchown(tree.c_str(), 65534, 65534);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(fn() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(Backup, AFailedCopyLeavesNoBackupFolder) {
  ScratchDir dir;
  write_bytes(dir / "tarvilo" / "a.jpg.json", "{}");
  write_bytes(dir / "tarvilo" / "b.jpg.json", "{}");
  bool refused = run_unprivileged(dir.path, [&] {
    ::chmod((dir / "tarvilo" / "b.jpg.json").c_str(), 0);
    auto made = make_backup(dir.path, false);
    return !made && made.error() == "Permission denied (os error 13)";
  });
  EXPECT_TRUE(refused);
  EXPECT_TRUE(backups_in(dir.path).empty());
  EXPECT_EQ(folder_names(dir.path), (std::set<std::string>{"tarvilo"}));
}

TEST(Backup, ManifestPathsThatLeaveTheBackupAreRefused) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"version":1,"folders":["../x"]})", "バックアップの相対パスが不正です"},
      {R"({"version":1,"folders":["a\\b"]})", "バックアップの相対パスが不正です"},
      {R"({"version":1,"folders":["/etc"]})", "バックアップの相対パスが不正です"},
      {R"({"version":1,"folders":["a//b"]})", "バックアップの相対パスが不正です"},
      {R"({"version":1,"folders":["c:x"]})", "バックアップの相対パスが不正です"},
      {R"({"version":1,"folders":["tarvilo"]})", "バックアップの相対パスが不正です"},
      // A NUL byte would cut the name at every system call.
      {R"({"version":1,"folders":["a\u0000b"]})", "バックアップの相対パスが不正です"},
      {R"({"version":1,"folders":["\u0000"]})", "バックアップの相対パスが不正です"},
      // The escaped form gives names back byte for byte, and no more.
      {R"({"version":1,"folders":["escaped:Trip%3A Kyoto/a%5Cb/%FF"]})", nullptr},
      {R"({"version":1,"folders":["escaped:a%00b"]})", "バックアップの相対パスが不正です"},
      {R"({"version":1,"folders":["escaped:a%2Fb"]})", "バックアップの相対パスが不正です"},
      {R"({"version":1,"folders":["escaped:a%2F..%2F.."]})", "バックアップの相対パスが不正です"},
      {R"({"version":1,"folders":["escaped:%2E%2E"]})", "バックアップの相対パスが不正です"},
      {R"({"version":1,"folders":["escaped:%2Ehidden"]})", "バックアップの相対パスが不正です"},
      {R"({"version":1,"folders":["escaped:tarvilo"]})", "バックアップの相対パスが不正です"},
      {R"({"version":1,"folders":["escaped:a%4"]})", "バックアップの相対パスが不正です"},
      {R"({"version":1,"folders":["escaped:a%zz"]})", "バックアップの相対パスが不正です"},
      {R"({"version":1,"folders":["escaped:a//b"]})", "バックアップの相対パスが不正です"},
      {R"({"version":1,"folders":["escaped:a:b"]})", "バックアップの相対パスが不正です"},
      {R"({"version":1,"folders":["escaped:"]})", "バックアップの相対パスが不正です"},
      {R"({"version":1,"folders":["Escaped:a"]})", "バックアップの相対パスが不正です"},
      {R"({"version":2,"folders":[""]})", "バックアップの形式に対応していません"},
      {R"({"version":1,"folders":[]})", "バックアップの形式に対応していません"},
      {R"([1,[""]])", nullptr},
      {R"({"version":1,"folders":[""],"version":1})", "バックアップの管理情報が不正です: duplicate key `version` at line 1 column 37"},
      {R"({"version":1})", "バックアップの管理情報が不正です: missing field `folders` at line 1 column 13"},
      {"{\"version\":1,\"folders\":[\"\"]} x", "バックアップの管理情報が不正です: "},
  };
  for (const auto& [text, error] : cases) {
    ScratchDir dir;
    fs::path backup = dir / "tarvilo.backup_20250314_091502";
    write_bytes(backup / "data" / "tarvilo" / "a.jpg.json", R"({"rating":5})");
    write_bytes(backup / "backup-manifest.json", text);
    write_bytes(dir / "tarvilo" / "a.jpg.json", R"({"rating":1})");
    auto manifest = read_backup_manifest(backup);
    auto restored = restore_backup(dir.path, backup);
    if (!error) {
      EXPECT_TRUE(manifest) << text;
      continue;
    }
    ASSERT_FALSE(manifest) << text;
    EXPECT_TRUE(manifest.error().starts_with(error)) << text << " → " << manifest.error();
    ASSERT_FALSE(restored) << text;
    EXPECT_EQ(read_bytes(dir / "tarvilo" / "a.jpg.json"), R"({"rating":1})") << text;
    EXPECT_EQ(backups_in(dir.path).size(), 1u) << text;
  }
}

TEST(Backup, ALinkInsideTheBackupIsRefusedBeforeAnythingChanges) {
  ScratchDir dir;
  fs::path backup = dir / "tarvilo.backup_20250314_091502";
  write_bytes(dir / "outside" / "tarvilo" / "a.jpg.json", "{}");
  fs::create_directories(backup / "data");
  fs::create_directory_symlink(dir / "outside", backup / "data" / "sub");
  write_bytes(backup / "backup-manifest.json", R"({"version":1,"folders":["sub"]})");
  write_bytes(dir / "tarvilo" / "a.jpg.json", R"({"rating":1})");
  auto restored = restore_backup(dir.path, backup);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error(), "バックアップの対象パスが不正です");
  EXPECT_EQ(read_bytes(dir / "tarvilo" / "a.jpg.json"), R"({"rating":1})");
}

TEST(Backup, RestoreBringsBackTheRangeAndSavesWhatWasThere) {
  ScratchDir dir;
  lay_out_tree(dir.path);
  auto made = make_backup(dir.path, true);
  ASSERT_TRUE(made) << made.error();
  // Changes after the backup: an edited record, a new folder, a removed one.
  write_bytes(dir / "tarvilo" / "a.jpg.json", R"({"rating":5})");
  write_bytes(dir / "2025" / "tarvilo" / "new.jpg.json", "{}");
  fs::remove_all(dir / "2024" / "day1");
  auto restored = call("restore_backup", {{"folder", dir.path.string()}, {"backupPath", *made}});
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(read_bytes(dir / "tarvilo" / "a.jpg.json"), R"({"rating":1})");
  EXPECT_EQ(read_bytes(dir / "tarvilo" / "old.jpg.json"), R"({"rating":4})");  // legacy record restored as current
  EXPECT_FALSE(fs::exists(dir / "lenscradle" / "old.jpg.json"));
  EXPECT_FALSE(fs::exists(dir / "2025" / "tarvilo" / "new.jpg.json"));
  EXPECT_EQ(read_bytes(dir / "2024" / "day1" / "tarvilo" / "c.jpg.json"), R"({"rating":3})");
  EXPECT_EQ(read_bytes(dir / "tarvilo" / "hashes.json"), "{}");
  EXPECT_EQ(read_bytes(dir / "tarvilo" / "notes.txt"), "keep");
  // Exactly one safety backup was added, holding the state before the restore.
  auto all = backups_in(dir.path);
  ASSERT_EQ(all.size(), 2u);
  fs::path safety = all[0] == fs::path(*made) ? all[1] : all[0];
  EXPECT_EQ(read_bytes(safety / "data" / "tarvilo" / "a.jpg.json"), R"({"rating":5})");
  EXPECT_EQ(read_bytes(safety / "data" / "2025" / "tarvilo" / "new.jpg.json"), "{}");
}

TEST(Backup, FlatRestoreLeavesSubfoldersAndEmptyRangeMakesNoSafetyBackup) {
  ScratchDir dir;
  write_bytes(dir / "tarvilo" / "a.jpg.json", R"({"rating":1})");
  write_bytes(dir / "sub" / "tarvilo" / "b.jpg.json", R"({"rating":2})");
  auto made = make_backup(dir.path, false);
  ASSERT_TRUE(made);
  fs::remove(dir / "tarvilo" / "a.jpg.json");
  write_bytes(dir / "sub" / "tarvilo" / "b.jpg.json", R"({"rating":3})");
  ASSERT_TRUE(restore_backup(dir.path, *made));
  EXPECT_EQ(read_bytes(dir / "tarvilo" / "a.jpg.json"), R"({"rating":1})");
  EXPECT_EQ(read_bytes(dir / "sub" / "tarvilo" / "b.jpg.json"), R"({"rating":3})");
  EXPECT_EQ(backups_in(dir.path).size(), 1u);
}

TEST(Backup, ListingSortsNewestFirstAndReportsUnreadableBackups) {
  ScratchDir dir;
  write_bytes(dir / "tarvilo.backup_20250314_091502" / "a.jpg.json", "12345");
  write_bytes(dir / "tarvilo.backup_20250314_091502_2" / "a.jpg.json", "1");
  write_bytes(dir / "tarvilo.backup_2025031x_091502" / "a.jpg.json", "1");
  write_bytes(dir / "lenscradle.backup_20240101_000000" / "x.txt", "no json");
  write_bytes(dir / "tarvilo.backup_20230101_000000" / "data" / "tarvilo" / "a.jpg.json", "1");
  write_bytes(dir / "tarvilo.backup_file", "a file named like a backup");
  fs::create_directory_symlink(dir / "tarvilo.backup_20250314_091502", dir / "tarvilo.backup_link");
  auto listed = call("list_backups", {{"folder", dir.path.string()}});
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::string> names;
  for (const Json& b : *listed) names.push_back(b["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"tarvilo.backup_2025031x_091502", "tarvilo.backup_20250314_091502_2",
                                             "tarvilo.backup_20250314_091502", "lenscradle.backup_20240101_000000",
                                             "tarvilo.backup_20230101_000000"}));
  const Json& stamped = (*listed)[2];
  EXPECT_EQ(stamped["timestamp"], "2025-03-14 09:15:02");
  EXPECT_EQ(stamped["fileCount"], 1);
  EXPECT_EQ(stamped["sizeBytes"], 5);
  EXPECT_EQ(stamped["folderCount"], 1);
  EXPECT_EQ(stamped["includeSubfolders"], false);
  EXPECT_TRUE(stamped["error"].is_null());
  EXPECT_EQ((*listed)[1]["timestamp"], "2025-03-14 09:15:02");
  EXPECT_EQ((*listed)[3]["error"], "バックアップの編集データが空です");
  EXPECT_EQ((*listed)[4]["error"], "バックアップの管理情報が見つかりません");
  EXPECT_EQ((*listed)[4]["fileCount"], 0);
  auto missing = call("list_backups", {{"folder", (dir / "nope").string()}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(Backup, PreviewCountsWithoutChangingAnything) {
  ScratchDir dir;
  lay_out_tree(dir.path);
  auto nested = call("preview_backup", {{"folder", dir.path.string()}, {"includeSubfolders", true}});
  ASSERT_TRUE(nested) << nested.error();
  EXPECT_EQ(*nested, (Json{{"folderCount", 3}, {"fileCount", 5}}));
  EXPECT_EQ(nested->dump(), R"({"folderCount":3,"fileCount":5})");
  auto flat = call("preview_backup", {{"folder", dir.path.string()}, {"includeSubfolders", false}});
  EXPECT_EQ(*flat, (Json{{"folderCount", 1}, {"fileCount", 3}}));
  EXPECT_TRUE(fs::exists(dir / "lenscradle" / "old.jpg.json"));  // nothing migrated
}

TEST(Backup, DeleteRefusesOtherNamesAndRemovesBackups) {
  ScratchDir dir;
  write_bytes(dir / "tarvilo.backup_x" / "a.jpg.json", "{}");
  write_bytes(dir / "photos" / "a.jpg", "");
  auto refused = call("delete_backup", {{"backupPath", (dir / "photos").string()}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "バックアップディレクトリではありません");
  auto gone = call("delete_backup", {{"backupPath", (dir / "tarvilo.backup_nothing").string()}});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "No such file or directory (os error 2)");
  ASSERT_TRUE(call("delete_backup", {{"backupPath", (dir / "tarvilo.backup_x").string()}}));
  EXPECT_EQ(folder_names(dir.path), (std::set<std::string>{"photos"}));
  // A trailing "/" names the same folder; a link named like a backup goes
  // itself, never what it points to, with or without the slash.
  for (const char* tail : {"/", "//"}) {
    write_bytes(dir / "tarvilo.backup_y" / "a.jpg.json", "{}");
    auto slashed = call("delete_backup", {{"backupPath", (dir / "tarvilo.backup_y").string() + tail}});
    ASSERT_TRUE(slashed) << tail << ": " << slashed.error();
    EXPECT_FALSE(fs::exists(dir / "tarvilo.backup_y")) << tail;
  }
  write_bytes(dir / "kept" / "a.jpg.json", "{}");
  fs::create_directory_symlink(dir / "kept", dir / "tarvilo.backup_link");
  auto link = call("delete_backup", {{"backupPath", (dir / "tarvilo.backup_link").string() + "/"}});
  ASSERT_TRUE(link) << link.error();
  EXPECT_EQ(folder_names(dir.path), (std::set<std::string>{"kept", "photos"}));
  EXPECT_EQ(read_bytes(dir / "kept" / "a.jpg.json"), "{}");
  for (const char* path : {"/", "//", "tarvilo.backup_z/..", "tarvilo.backup_z/."}) {
    std::string arg = std::string(path).starts_with("/") ? path : (dir / path).string();
    auto refused_path = call("delete_backup", {{"backupPath", arg}});
    ASSERT_FALSE(refused_path) << path;
    EXPECT_EQ(refused_path.error(), "バックアップディレクトリではありません") << path;
  }
}

TEST(Backup, GuardedCommandsRefuseWhileAnUpdateIsSealed) {
  ScratchDir dir;
  write_bytes(dir / "tarvilo" / "a.jpg.json", "{}");
  write_bytes(dir / "tarvilo.backup_x" / "a.jpg.json", "{}");
  {
    auto flags = update_state()->flags.lock();
    (*flags)->preparing = true;
    (*flags)->sealed = true;
  }
  auto created = call("create_backup", {{"folder", dir.path.string()}, {"includeSubfolders", false}});
  auto deleted = call("delete_backup", {{"backupPath", (dir / "tarvilo.backup_x").string()}});
  auto restored = call("restore_backup", {{"folder", dir.path.string()}, {"backupPath", (dir / "tarvilo.backup_x").string()}});
  auto previewed = call("preview_backup", {{"folder", dir.path.string()}, {"includeSubfolders", false}});
  reset_preparation();
  for (const auto* r : {&created, &deleted, &restored}) {
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error(), "更新準備中のため操作できません");
  }
  EXPECT_TRUE(previewed);
  EXPECT_EQ(folder_names(dir.path), (std::set<std::string>{"tarvilo", "tarvilo.backup_x"}));
}

// A save or delete that meets a running restore must not hold the window's
// thread (which dispatches them) for the rest of the restore: it returns at
// once, is written when the restore is done, and is answered then; the
// writes of one photo land in the order they came, also one that comes
// while the held ones are still being written.
TEST(Backup, WritesMeetingARestoreLeaveTheWindowThreadFreeAndLandInOrder) {
  ScratchDir dir;
  write_bytes(dir / "p.png", "");
  write_bytes(dir / "q.png", "");
  Sidecar two;
  two.rating = 2;
  ASSERT_TRUE(write_sidecar(dir / "q.png", two));
  // The restore's hold on the records, taken by a thread that lets go when told.
  std::promise<void> holding, release;
  std::thread restore([&] {
    std::unique_lock exclusive(records_restore_mutex());
    holding.set_value();
    release.get_future().wait();
  });
  holding.get_future().wait();
  testing::Answers answers;
  auto dispatch = [&](std::string_view name, Json args) {
    Request request{name, std::move(args), "main", answers.reply()};
    ASSERT_TRUE(dispatch_command(dispatcher(), request));
  };
  std::string p = (dir / "p.png").string(), q = (dir / "q.png").string();
  dispatch("save_sidecar", {{"imagePath", p}, {"data", {{"rating", 2}}}});
  dispatch("save_sidecar", {{"imagePath", p}, {"data", {{"rating", 3}}}});
  dispatch("delete_sidecar", {{"imagePath", q}});
  {
    std::lock_guard lock(answers.m);
    EXPECT_TRUE(answers.got.empty()) << "a write was answered while the restore held the records";
  }
  EXPECT_FALSE(fs::exists(dir / "tarvilo" / "p.png.json"));
  release.set_value();
  restore.join();
  dispatch("save_sidecar", {{"imagePath", p}, {"data", {{"rating", 4}}}});
  ASSERT_TRUE(answers.wait_for(4));
  std::lock_guard lock(answers.m);
  for (const auto& a : answers.got) EXPECT_TRUE(a) << a.error();
  auto now = read_sidecar(dir / "p.png");
  ASSERT_TRUE(now && *now);
  EXPECT_EQ((*now)->rating, 4);
  EXPECT_FALSE(fs::exists(dir / "tarvilo" / "q.png.json"));
}

// Saves racing restores of the same folder: every save either lands after the
// restore or is held in the restore's safety backup; none is silently lost.
TEST(Backup, SavesRacingRestoresAreNeverLost) {
  ScratchDir dir;
  write_bytes(dir / "p.png", "");
  ASSERT_TRUE(write_sidecar(dir / "p.png", Sidecar{}));
  auto made = make_backup(dir.path, false);
  ASSERT_TRUE(made);
  for (int round = 0; round < 40; ++round) {
    int rating = round % 5 + 1;
    auto before = backups_in(dir.path);
    std::thread restore([&] { EXPECT_TRUE(restore_backup(dir.path, *made)); });
    auto saved = call("save_sidecar", {{"imagePath", (dir / "p.png").string()}, {"data", {{"rating", rating}}}});
    restore.join();
    ASSERT_TRUE(saved) << saved.error();
    // The save is either on disk now or in this round's safety backup.
    auto now = read_sidecar(dir / "p.png");
    ASSERT_TRUE(now && *now);
    if ((*now)->rating == rating) continue;
    bool in_safety = false;
    for (const fs::path& b : backups_in(dir.path)) {
      if (std::find(before.begin(), before.end(), b) != before.end()) continue;
      Json kept = Json::parse(read_bytes(b / "p.png.json"));
      in_safety = in_safety || kept["rating"] == rating;
    }
    EXPECT_TRUE(in_safety) << "round " << round;
  }
}

}  // namespace
}  // namespace tarvilo
