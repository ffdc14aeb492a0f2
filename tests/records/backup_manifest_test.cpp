// The manifest's entries: the plain form for the names it has always carried,
// the escaped form for every other name, and the check that a written backup
// reads back as what was copied into it.
#include "records/backup_manifest.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "records/backup.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace tarvilo {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;
using testing::write_bytes;

// Tests how folder paths are written into a manifest and read from it, and the check made on a
// finished backup. The first test sends each path through manifest_entry and the result through
// manifest_entry_names, so a path must survive the round trip as its list of names. The others lay
// out a backup by hand, describe the copied folders separately and have check_backup_restores
// compare the two. Errors are matched by their full text, so a change of wording fails here too.
TEST(BackupManifest, EntriesKeepThePlainFormAndEscapeEverythingElse) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"2024", "2024"},
      {"2024/day1", "2024/day1"},
      {"京都/a\u2215b", "京都/a\u2215b"},
      {"100%", "100%"},
      {"a\nb", "a\nb"},
      {"Trip: Kyoto", "escaped:Trip%3A Kyoto"},
      {"a\\b", "escaped:a%5Cb"},
      {"2024/Trip: Kyoto", "escaped:2024/Trip%3A Kyoto"},
      {"100%/a:b", "escaped:100%25/a%3Ab"},
      {"caf\xe9", "escaped:caf%E9"},
      {"cut\xe6\x97", "escaped:cut%E6%97"},
      {"京都:\x01\x7f", "escaped:京都%3A%01%7F"},
      {"escaped:x", "escaped:escaped%3Ax"},
  };
  for (const auto& [relative, entry] : cases) {
    EXPECT_EQ(manifest_entry(relative), entry) << relative;
    auto names = manifest_entry_names(entry);
    ASSERT_TRUE(names) << entry << ": " << names.error();
    std::vector<std::string> expected;
    // Splits at "/" alone, so "2024/day1" gives two names and "a\b" stays one; the empty path, the
    // chosen folder itself, gives an empty list.
    for (const fs::path& piece : fs::path(relative)) expected.push_back(piece.native());
    EXPECT_EQ(*names, expected) << entry;
  }
  // Lower-case digits read as well, for a hand-edited manifest.
  EXPECT_EQ(manifest_entry_names("escaped:caf%e9").value(), std::vector<std::string>{"caf\xe9"});
}

// One backup laid out by hand, and what check_backup_restores makes of it
// against the folders said to have been copied.
struct CheckCase {
  const char* name;
  // Applied to a complete, correct backup, so each case shows the effect of its own change.
  std::function<void(const fs::path& backup)> damage;
  const char* error;  // nullptr: the backup restores what was copied
};

TEST(BackupManifest, AWrittenBackupMustReadBackAsWhatWasCopied) {
  // Lists the folders in the same order as copied below; the order is part of what is checked.
  const std::string good = R"({"version":1,"folders":["","escaped:a%5Cb","escaped:Trip%3A Kyoto"]})";
  const CheckCase cases[] = {
      {"as written", [](const fs::path&) {}, nullptr},
      {"the old form turned the backslash into a slash: another folder",
       [](const fs::path& b) {
         write_bytes(b / "backup-manifest.json", R"({"version":1,"folders":["","a/b","escaped:Trip%3A Kyoto"]})");
         // Gives the a/b entry a folder with data to point to, so what is wrong is that a/b was
         // never among the copied folders.
         write_bytes(b / "data" / "a" / "b" / "tarvilo" / "r.jpg.json", "{}");
       },
       "作成したバックアップを正しく読み戻せません"},
      {"the old form kept the colon, which no reader takes",
       [](const fs::path& b) {
         // Fails while the entry itself is read, hence the message about an invalid path and not
         // the one about reading back.
         write_bytes(b / "backup-manifest.json", R"({"version":1,"folders":["","escaped:a%5Cb","Trip: Kyoto"]})");
       },
       "バックアップの相対パスが不正です"},
      {"folders in another order",
       [](const fs::path& b) {
         write_bytes(b / "backup-manifest.json", R"({"version":1,"folders":["","escaped:Trip%3A Kyoto","escaped:a%5Cb"]})");
       },
       "作成したバックアップを正しく読み戻せません"},
      {"a folder left out",
       [](const fs::path& b) { write_bytes(b / "backup-manifest.json", R"({"version":1,"folders":["","escaped:a%5Cb"]})"); },
       "作成したバックアップを正しく読み戻せません"},
      {"a copied file missing", [](const fs::path& b) { fs::remove(b / "data" / "a\\b" / "tarvilo" / "r.jpg.json"); },
       "作成したバックアップを正しく読み戻せません"},
      {"a file that was not copied",
       [](const fs::path& b) { write_bytes(b / "data" / "tarvilo" / "extra.jpg.json", "{}"); },
       "作成したバックアップを正しく読み戻せません"},
      {"no manifest", [](const fs::path& b) { fs::remove(b / "backup-manifest.json"); },
       "バックアップの管理情報が見つかりません"},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    fs::path backup = dir / ".staging";
    write_bytes(backup / "backup-manifest.json", good);
    // The backslash is an ordinary byte in a name here, so "a\b" is one folder. Joining the empty
    // name adds no level, and those records land in data/tarvilo.
    for (const char* rel : {"", "a\\b", "Trip: Kyoto"}) {
      write_bytes(backup / "data" / rel / "tarvilo" / "r.jpg.json", "{}");
      write_bytes(backup / "data" / rel / "tarvilo" / "s.jpg.json", "{}");
    }
    std::vector<CopiedFolder> copied;
    for (const char* rel : {"", "a\\b", "Trip: Kyoto"}) {
      // The empty name is kept out of the join, which would otherwise leave a trailing slash on
      // the source path.
      fs::path source = *rel ? dir.path / rel : dir.path;
      // The names are given in reverse alphabetical order and the undamaged case must still pass,
      // so file order within a folder does not count, unlike folder order.
      copied.push_back({source, rel, {"s.jpg.json", "r.jpg.json"}});
    }
    // Runs after copied is filled, so the description still tells what was copied while the backup
    // on disk no longer matches.
    c.damage(backup);
    auto checked = check_backup_restores(dir.path, backup, true, copied);
    if (!c.error) {
      EXPECT_TRUE(checked) << checked.error();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), c.error);
    }
  }
}

TEST(BackupManifest, AFlatBackupHasNoManifest) {
  ScratchDir dir;
  fs::path backup = dir / "tarvilo.backup_x";
  write_bytes(backup / "r.jpg.json", "{}");
  // An empty relative path stands for the chosen folder itself, whose records lie directly in a
  // flat backup with no data folder between.
  std::vector<CopiedFolder> copied{{dir.path, {}, {"r.jpg.json"}}};
  EXPECT_TRUE(check_backup_restores(dir.path, backup, false, copied));
  // The record stays as it was, so the added manifest is the one difference between the accepted
  // backup and the refused one, even though its text is well formed.
  write_bytes(backup / "backup-manifest.json", R"({"version":1,"folders":[""]})");
  auto checked = check_backup_restores(dir.path, backup, false, copied);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), "作成したバックアップを正しく読み戻せません");
}

}  // namespace
}  // namespace tarvilo
