// The data folder and the migration of the legacy one.
#include "records/data_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <set>

#include "jpeg_fixture.h"
#include "tests/support/file_call_shim.h"

namespace tarvilo {
namespace {

namespace fs = std::filesystem;
using testing::fresh_dir;
using testing::read_bytes;
using testing::write_bytes;


// Reads the entry itself through lstat, so a symbolic link would give its own number, not that of
// its target.
ino_t inode(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_ino;
}

// Each case lays out a photo folder, runs ensure_sidecar_dir twice (the
// second call must find the same state and still succeed) and checks what
// each data folder holds afterwards.
struct MigrationCase {
  const char* name;
  std::function<void(const fs::path&)> layout;
  // Names only; ContentsSurviveMigration checks which bytes end up under them.
  std::set<std::string> current;  // entries of tarvilo afterwards
  // Kept apart from the legacy set because an empty set cannot tell an empty folder from a removed
  // one.
  bool legacy_remains;
  std::set<std::string> legacy;   // entries of lenscradle afterwards
};

// Runs the seven layouts on each of the three kinds of volume with two calls apiece, 42 calls in
// all. The expected sets don't depend on the volume, so whichever way a file gets moved must give
// the same result.
TEST(DataFolder, MigrationCases) {
  const MigrationCase cases[] = {
      {"no data folder", [](const fs::path&) {}, {}, false, {}},
      {"current only",
       [](const fs::path& d) {
         fs::create_directory(d / "tarvilo");
         write_bytes(d / "tarvilo" / "a.jpg.json", "{}");
       },
       {"a.jpg.json"}, false, {}},
      {"legacy only is renamed whole",
       [](const fs::path& d) {
         fs::create_directory(d / "lenscradle");
         write_bytes(d / "lenscradle" / "a.jpg.json", "A");
         // The subfolder and the link would stay behind in a file-by-file merge, as a later case
         // shows. Here they arrive in tarvilo because there is no such folder yet and the legacy
         // one is renamed as a unit.
         fs::create_directory(d / "lenscradle" / "nksc-backups");
         fs::create_symlink("a.jpg.json", d / "lenscradle" / "link");
       },
       {"a.jpg.json", "nksc-backups", "link"}, false, {}},
      {"both: free regular files move, legacy removed when empty",
       [](const fs::path& d) {
         fs::create_directories(d / "tarvilo");
         fs::create_directories(d / "lenscradle");
         write_bytes(d / "tarvilo" / "a.jpg.json", "current");
         write_bytes(d / "lenscradle" / "b.jpg.json", "legacy b");
         write_bytes(d / "lenscradle" / "focus_scores.json", "f");
       },
       {"a.jpg.json", "b.jpg.json", "focus_scores.json"}, false, {}},
      {"both: a clash stays in the legacy folder",
       [](const fs::path& d) {
         fs::create_directories(d / "tarvilo");
         fs::create_directories(d / "lenscradle");
         write_bytes(d / "tarvilo" / "a.jpg.json", "current");
         // The name is taken in tarvilo, so this file stays and keeps lenscradle alive, while
         // b.jpg.json still moves: one clash must not stop the rest.
         write_bytes(d / "lenscradle" / "a.jpg.json", "legacy");
         write_bytes(d / "lenscradle" / "b.jpg.json", "legacy b");
       },
       {"a.jpg.json", "b.jpg.json"}, true, {"a.jpg.json"}},
      {"both: folders and links never move",
       [](const fs::path& d) {
         fs::create_directories(d / "tarvilo");
         fs::create_directories(d / "lenscradle" / "nksc-backups");
         // The target doesn't exist, so a check that follows links would see nothing here. The
         // link still counts as an entry, and lenscradle must not be removed while it is there.
         fs::create_symlink("/nonexistent", d / "lenscradle" / "dangling");
         write_bytes(d / "lenscradle" / "c.jpg.json", "c");
       },
       {"c.jpg.json"}, true, {"nksc-backups", "dangling"}},
      {"both: a dangling link in the data folder counts as free",
       [](const fs::path& d) {
         fs::create_directories(d / "tarvilo");
         fs::create_directories(d / "lenscradle");
         // The link occupies the name although it leads nowhere, so a rename that refuses to
         // replace would fail on it. The legacy file must take the name all the same; the removed
         // lenscradle is what proves the move, since the name in tarvilo is the same before and
         // after.
         fs::create_symlink("/nonexistent", d / "tarvilo" / "a.jpg.json");
         write_bytes(d / "lenscradle" / "a.jpg.json", "legacy");
       },
       {"a.jpg.json"}, false, {}},
  };
  // The same on volumes that refuse renameat2's RENAME_NOREPLACE (NFS, FUSE)
  // and on those that also have no hard links (FAT, exFAT).
  const std::pair<const char*, testing::FileCallQuirks> volumes[] = {
      {"local", {}},
      {"flag refused", {.rename_flags_errno = EINVAL}},
      {"flag refused, no hard links", {.rename_flags_errno = EINVAL, .link_errno = EPERM}},
  };
  for (const auto& [volume, quirks] : volumes) {
    // Lives until the end of the volume's iteration, so it covers both calls of every case.
    testing::ScopedFileCallQuirks on(quirks);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(volume) + ": " + c.name);
      // Each run reuses this one name, so the expected sets hold only if the folder comes back
      // empty.
      fs::path d = fresh_dir("migration");
      c.layout(d);
      for (int call = 0; call < 2; ++call) {
        auto r = ensure_sidecar_dir(d);
        // An assertion that ends the test, because the next line dereferences r.
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, d / "tarvilo");
        EXPECT_EQ(testing::folder_names(d / "tarvilo"), c.current);
        // Uses symlink_status so that the entry itself is tested, without following a link.
        EXPECT_EQ(fs::exists(fs::symlink_status(d / "lenscradle")), c.legacy_remains);
        EXPECT_EQ(testing::folder_names(d / "lenscradle"), c.legacy);
      }
    }
  }
}

TEST(DataFolder, ContentsSurviveMigration) {
  fs::path d = fresh_dir("contents");
  fs::create_directories(d / "lenscradle");
  write_bytes(d / "lenscradle" / "a.jpg.json", "legacy a");
  // Must be read before the call. A rename keeps the inode, whereas a new folder filled file by
  // file would get another.
  ino_t before = inode(d / "lenscradle");
  ASSERT_TRUE(ensure_sidecar_dir(d));
  EXPECT_EQ(inode(d / "tarvilo"), before) << "one rename, no per-file moves";
  EXPECT_EQ(read_bytes(d / "tarvilo" / "a.jpg.json"), "legacy a");

  fs::path e = fresh_dir("clash");
  fs::create_directories(e / "tarvilo");
  fs::create_directories(e / "lenscradle");
  write_bytes(e / "tarvilo" / "a.jpg.json", "current");
  write_bytes(e / "lenscradle" / "a.jpg.json", "legacy");
  ASSERT_TRUE(ensure_sidecar_dir(e));
  EXPECT_EQ(read_bytes(e / "tarvilo" / "a.jpg.json"), "current") << "the data folder's file wins";
  EXPECT_EQ(read_bytes(e / "lenscradle" / "a.jpg.json"), "legacy");
  // A file that appears later in the kept legacy folder moves on the next call.
  write_bytes(e / "lenscradle" / "late.jpg.json", "late");
  // The clash on a.jpg.json kept lenscradle in place, so this call merges again and finds one free
  // name.
  ASSERT_TRUE(ensure_sidecar_dir(e));
  EXPECT_EQ(read_bytes(e / "tarvilo" / "late.jpg.json"), "late");
  EXPECT_FALSE(fs::exists(e / "lenscradle" / "late.jpg.json"));
}

TEST(DataFolder, Failures) {
  fs::path d = fresh_dir("failures");
  // Only the data folder may be created, never the photo folder above it.
  auto missing = ensure_sidecar_dir(d / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "写真フォルダが存在しません");
  EXPECT_FALSE(fs::exists(d / "missing"));

  // A path that exists but is no folder gives the same message as a missing one.
  write_bytes(d / "file", "x");
  auto not_dir = ensure_sidecar_dir(d / "file");
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error(), "写真フォルダが存在しません");

  fs::path p = fresh_dir("tarvilo-is-a-file");
  write_bytes(p / "tarvilo", "not a folder");
  // The second call must fail in the same way, so the first may not have replaced the file.
  for (int call = 0; call < 2; ++call) {
    auto r = ensure_sidecar_dir(p);
    ASSERT_FALSE(r);
    // 17 is EEXIST on Linux.
    EXPECT_EQ(r.error(), "File exists (os error 17)");
  }
  // A symbolic link to a folder is a folder.
  fs::path q = fresh_dir("linked");
  fs::create_directories(q / "real");
  fs::create_directory_symlink(q / "real", q / "photos");
  EXPECT_TRUE(ensure_sidecar_dir(q / "photos"));
  EXPECT_TRUE(fs::is_directory(q / "real" / "tarvilo"));
}

TEST(DataFolder, DataPathPrefersTheCurrentFolderFileByFile) {
  fs::path d = fresh_dir("data-path");
  // Has to come before the folders are created, as it covers the state where neither exists.
  EXPECT_EQ(sidecar_data_path(d, "x.json"), d / "lenscradle" / "x.json") << "in neither folder: the legacy path";
  EXPECT_FALSE(fs::exists(d / "tarvilo")) << "reading creates nothing";
  fs::create_directories(d / "tarvilo");
  fs::create_directories(d / "lenscradle");
  // x.json is only in the legacy folder and y.json in both, so the choice is made per file and not
  // once per folder.
  write_bytes(d / "lenscradle" / "x.json", "legacy");
  write_bytes(d / "tarvilo" / "y.json", "current");
  write_bytes(d / "lenscradle" / "y.json", "legacy");
  EXPECT_EQ(sidecar_data_path(d, "x.json"), d / "lenscradle" / "x.json");
  EXPECT_EQ(sidecar_data_path(d, "y.json"), d / "tarvilo" / "y.json");
  // z.json has no legacy file either, so the answer is the fallback path, as in the first check.
  fs::create_symlink("/nonexistent", d / "tarvilo" / "z.json");
  EXPECT_EQ(sidecar_data_path(d, "z.json"), d / "lenscradle" / "z.json") << "a dangling link counts as absent";
}

}  // namespace
}  // namespace tarvilo
