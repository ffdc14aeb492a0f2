// Copying and moving photos with their records over generated trees, within
// one volume and between the disk and /dev/shm.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "browse/folder_ops.h"
#include "core/atomic_file.h"
#include "tests/support/file_call_shim.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace tarvilo::browse {
namespace {

namespace fs = std::filesystem;
using testing::folder_names;
using testing::read_bytes;
using testing::ScratchDir;
using testing::write_bytes;

// transfer_images takes and answers paths as strings. The list keeps the order given, which
// matters because answers are compared with inputs position by position.
std::vector<std::string> texts(std::initializer_list<fs::path> paths) {
  std::vector<std::string> out;
  for (const fs::path& p : paths) out.push_back(p.string());
  return out;
}

// Photos are placed in the order given: the first takes DSC_0001.NEF, and the second finds that
// name in use and becomes DSC_0001_2.NEF. Each record is renamed with its photo, so rating 2 has
// to end up beside the _2 file.
TEST(Transfer, SameNamesFromTwoFoldersGetNumberedAndRecordsFollow) {
  ScratchDir dir;
  write_bytes(dir / "a" / "DSC_0001.NEF", "first");
  write_bytes(dir / "a" / "tarvilo" / "DSC_0001.NEF.json", R"({"rating":1})");
  write_bytes(dir / "b" / "DSC_0001.NEF", "second");
  write_bytes(dir / "b" / "tarvilo" / "DSC_0001.NEF.json", R"({"rating":2})");
  fs::create_directories(dir / "dest");
  auto r = transfer_images(texts({dir / "a" / "DSC_0001.NEF", dir / "b" / "DSC_0001.NEF"}), (dir / "dest").string(),
                           TransferMode::Move);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, texts({dir / "dest" / "DSC_0001.NEF", dir / "dest" / "DSC_0001_2.NEF"}));
  EXPECT_EQ(read_bytes(dir / "dest" / "DSC_0001_2.NEF"), "second");
  EXPECT_EQ(read_bytes(dir / "dest" / "tarvilo" / "DSC_0001_2.NEF.json"), R"({"rating":2})");
  EXPECT_EQ(read_bytes(dir / "dest" / "tarvilo" / "DSC_0001.NEF.json"), R"({"rating":1})");
  // The source's data folder is emptied but not removed.
  EXPECT_EQ(folder_names(dir / "a" / "tarvilo"), std::set<std::string>{});
  EXPECT_EQ(folder_names(dir / "a"), std::set<std::string>{"tarvilo"});
}

TEST(Transfer, FreeNamesFollowTheExtensionRules) {
  // The number goes before the last dot, so archive.tar.gz splits into archive.tar and gz. A
  // leading dot starts no extension, which is why .profile is numbered at its end, and a trailing
  // dot is an empty extension that stays last, as in photo_2.
  const std::pair<const char*, const char*> cases[] = {
      {"DSC_0001.NEF", "DSC_0001_2.NEF"}, {"archive.tar.gz", "archive.tar_2.gz"}, {"README", "README_2"},
      {".profile", ".profile_2"},         {"photo.", "photo_2."},
  };
  for (const auto& [name, numbered] : cases) {
    ScratchDir dir;
    write_bytes(dir / "src" / name, "new");
    write_bytes(dir / "dest" / name, "old");
    auto r = transfer_images(texts({dir / "src" / name}), (dir / "dest").string(), TransferMode::Copy);
    ASSERT_TRUE(r) << name << ": " << r.error();
    EXPECT_EQ(*r, texts({dir / "dest" / numbered})) << name;
    EXPECT_EQ(read_bytes(dir / "dest" / name), "old");
    EXPECT_EQ(read_bytes(dir / "src" / name), "new");
    // No record at the source: the destination's data folder is not made.
    EXPECT_FALSE(fs::exists(dir / "dest" / "tarvilo")) << name;
  }
}

// The photo's own name counts as taken in its own folder, so the move acts as a rename to a_2.jpg.
// The record is found under lenscradle but written under tarvilo, so a move also brings an old
// record into the current folder.
TEST(Transfer, MovingIntoItsOwnFolderNumbersThePhotoAndItsLegacyRecord) {
  ScratchDir dir;
  write_bytes(dir / "a.jpg", "photo");
  write_bytes(dir / "lenscradle" / "a.jpg.json", R"({"rating":3})");
  auto r = transfer_images(texts({dir / "a.jpg"}), dir.path.string(), TransferMode::Move);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, texts({dir / "a_2.jpg"}));
  EXPECT_EQ(read_bytes(dir / "tarvilo" / "a_2.jpg.json"), R"({"rating":3})");
  EXPECT_FALSE(fs::exists(dir / "tarvilo" / "a.jpg.json"));
  EXPECT_FALSE(fs::exists(dir / "lenscradle" / "a.jpg.json"));
}

// With a record in both folders the tarvilo one is carried over, rating 5 here. The lenscradle one
// must go too: records there are still read when no current one exists, so a later a.jpg in this
// folder could pick up rating 1.
TEST(Transfer, CurrentRecordWinsAndMoveClearsBoth) {
  ScratchDir dir;
  write_bytes(dir / "src" / "a.jpg", "photo");
  write_bytes(dir / "src" / "tarvilo" / "a.jpg.json", R"({"rating":5})");
  write_bytes(dir / "src" / "lenscradle" / "a.jpg.json", R"({"rating":1})");
  fs::create_directories(dir / "dest");
  ASSERT_TRUE(transfer_images(texts({dir / "src" / "a.jpg"}), (dir / "dest").string(), TransferMode::Move));
  EXPECT_EQ(read_bytes(dir / "dest" / "tarvilo" / "a.jpg.json"), R"({"rating":5})");
  EXPECT_FALSE(fs::exists(dir / "src" / "tarvilo" / "a.jpg.json"));
  EXPECT_FALSE(fs::exists(dir / "src" / "lenscradle" / "a.jpg.json"));
}

// The name a.jpg is free as a photo, but records of an earlier photo remain beside it. If they
// stayed, the new photo would appear rated 5 and rejected without anyone having chosen that. Both
// folders are cleared, since the lenscradle record would otherwise take over once the tarvilo one
// is gone.
TEST(Transfer, AStaleRecordAtTheNewNameIsNotInherited) {
  ScratchDir dir;
  write_bytes(dir / "src" / "a.jpg", "photo without a record");
  write_bytes(dir / "dest" / "tarvilo" / "a.jpg.json", R"({"rating":5,"selectionStatus":"rejected"})");
  write_bytes(dir / "dest" / "lenscradle" / "a.jpg.json", R"({"rating":4})");
  ASSERT_TRUE(transfer_images(texts({dir / "src" / "a.jpg"}), (dir / "dest").string(), TransferMode::Copy));
  EXPECT_FALSE(fs::exists(dir / "dest" / "tarvilo" / "a.jpg.json"));
  EXPECT_FALSE(fs::exists(dir / "dest" / "lenscradle" / "a.jpg.json"));
}

TEST(Transfer, CopyKeepsModeAndTimeAndLeavesTheSource) {
  ScratchDir dir;
  write_bytes(dir / "src" / "a.jpg", "photo");
  write_bytes(dir / "src" / "tarvilo" / "a.jpg.json", R"({"rating":2})");
  ::chmod((dir / "src" / "a.jpg").c_str(), 0640);
  testing::set_mtime(dir / "src" / "a.jpg", 1'600'000'000, 123456789);
  fs::create_directories(dir / "dest");
  ASSERT_TRUE(transfer_images(texts({dir / "src" / "a.jpg"}), (dir / "dest").string(), TransferMode::Copy));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "dest" / "a.jpg").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions. With the common umask of 022 a
  // new file would get 0644, so 0640 shows that the mode was carried over.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'600'000'000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
  EXPECT_EQ(read_bytes(dir / "src" / "tarvilo" / "a.jpg.json"), R"({"rating":2})");
  EXPECT_EQ(read_bytes(dir / "dest" / "tarvilo" / "a.jpg.json"), R"({"rating":2})");
}

TEST(Transfer, MovesAcrossVolumesCopyThenDelete) {
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  ScratchDir disk;
  // The prefix climbs two levels and goes down into /dev/shm, which works when the folder it is
  // joined to lies at most two levels below the root, as /tmp does.
  ScratchDir shm("../../dev/shm/tarvilo-test-");
  // 3 << 20 is 3145728 bytes, enough for the size check below to notice a copy that stopped
  // part-way.
  write_bytes(disk / "a.jpg", std::string(3 << 20, 'x'));
  write_bytes(disk / "tarvilo" / "a.jpg.json", R"({"rating":4})");
  auto r = transfer_images(texts({disk / "a.jpg"}), shm.path.string(), TransferMode::Move);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_bytes(shm / "a.jpg").size(), 3u << 20);
  EXPECT_EQ(read_bytes(shm / "tarvilo" / "a.jpg.json"), R"({"rating":4})");
  EXPECT_EQ(folder_names(disk.path), std::set<std::string>{"tarvilo"});
  EXPECT_EQ(folder_names(disk / "tarvilo"), std::set<std::string>{});
}

TEST(Transfer, ErrorsStopAtTheFirstFailure) {
  ScratchDir dir;
  write_bytes(dir / "a.jpg", "a");
  write_bytes(dir / "c.jpg", "c");
  write_bytes(dir / "file", "");
  fs::create_directories(dir / "dest");
  // The destination is checked before the list of photos, so even an empty list fails here. A
  // regular file counts as no folder, just like a missing path.
  for (const fs::path& bad : {dir / "missing", dir / "file"}) {
    for (auto paths : {std::vector<std::string>{}, texts({dir / "a.jpg"})}) {
      auto r = transfer_images(paths, bad.string(), TransferMode::Move);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "移動先フォルダが存在しません");
    }
  }
  auto empty = transfer_images({}, (dir / "dest").string(), TransferMode::Copy);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // Photos are handled one after another with no undo: a.jpg has already moved and stays moved,
  // b.jpg does not exist, and c.jpg is never reached.
  auto r = transfer_images(texts({dir / "a.jpg", dir / "b.jpg", dir / "c.jpg"}), (dir / "dest").string(),
                           TransferMode::Move);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "ファイルが見つかりません: " + (dir / "b.jpg").string());
  EXPECT_EQ(folder_names(dir / "dest"), std::set<std::string>{"a.jpg"});
  EXPECT_TRUE(fs::exists(dir / "c.jpg"));
}

std::vector<std::string> one(const fs::path& p) { return {p.string()}; }

const std::string kRecord = R"({"rating":4,"label":"red"})";

// A photo "a/P.jpg" with its record, and a destination on the same volume
// or on /dev/shm.
struct MoveSetup {
  ScratchDir disk;
  // Stays empty on one volume, and place_photo uses that to choose between a hard link and a copy.
  std::optional<ScratchDir> shm;
  fs::path photo, record, dest;
  explicit MoveSetup(bool across) {
    photo = disk / "a" / "P.jpg";
    record = disk / "a" / "tarvilo" / "P.jpg.json";
    // 1048576 filler bytes and then five that matter. A file ending in "other" has the same size
    // and differs only in its tail, so neither its size nor its first bytes can tell the two
    // apart.
    write_bytes(photo, std::string(1 << 20, 'q') + "photo");
    write_bytes(record, kRecord);
    // A fixed time lets other files be given exactly this one, or one that is an hour off.
    testing::set_mtime(photo, 1'600'000'000, 5);
    if (across) {
      shm.emplace("../../dev/shm/tarvilo-test-");
      dest = shm->path;
    } else {
      dest = disk / "b";
      fs::create_directories(dest);
    }
  }
  // The photo as an earlier run left it under the destination's name: the
  // same file on one volume, a whole copy (time kept) on another.
  void place_photo() const {
    if (!shm) {
      // Both names then lead to one inode, as after a move that linked the new name and had not
      // yet removed the old one.
      ASSERT_EQ(::link(photo.c_str(), (dest / "P.jpg").c_str()), 0);
    } else {
      fs::copy_file(photo, dest / "P.jpg");
      // copy_file does not carry the modification time over, so it has to be set by hand to make
      // the copy look like one left by an earlier move.
      testing::set_mtime(dest / "P.jpg", 1'600'000'000, 5);
    }
  }
  // Compares whole folder listings, so a numbered duplicate, a stray temporary file or a leftover
  // at the source fails the check as surely as a missing photo.
  void expect_moved_once() const {
    EXPECT_EQ(folder_names(dest), (std::set<std::string>{"P.jpg", "tarvilo"}));
    EXPECT_EQ(folder_names(dest / "tarvilo"), std::set<std::string>{"P.jpg.json"});
    EXPECT_EQ(read_bytes(dest / "tarvilo" / "P.jpg.json"), kRecord);
    EXPECT_EQ(read_bytes(dest / "P.jpg"), std::string(1 << 20, 'q') + "photo");
    EXPECT_EQ(folder_names(disk / "a"), std::set<std::string>{"tarvilo"});
    EXPECT_EQ(folder_names(disk / "a" / "tarvilo"), std::set<std::string>{});
  }
};

// Each state a move can be cut short in, built by hand: running the move
// again finishes it, with one photo and its record at the destination and
// nothing left at the source; never a numbered duplicate.
TEST(Transfer, ARerunFinishesAMoveCutShortInsteadOfDuplicatingIt) {
  struct Case {
    const char* name;
    // The flags follow the order of a move: the record is written under the new name first, then
    // the photo is placed, then the source's record goes. The source photo goes last, so a rerun
    // always finds it to start from.
    bool record_placed, photo_placed, source_record_gone;
  } cases[] = {
      {"the record under the new name, the photo not yet", true, false, false},
      {"photo and record at both places", true, true, false},
      {"the source's record already gone", true, true, true},
  };
  std::vector<bool> volumes = {false};
  // Without /dev/shm the cases run on one volume only, and the test does not report itself as
  // skipped.
  if (fs::is_directory("/dev/shm")) volumes.push_back(true);
  for (bool across : volumes) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (across ? ", across volumes" : ", one volume"));
      MoveSetup s(across);
      if (c.record_placed) write_bytes(s.dest / "tarvilo" / "P.jpg.json", kRecord);
      if (c.photo_placed) s.place_photo();
      if (c.source_record_gone) fs::remove(s.record);
      auto r = transfer_images(one(s.photo), s.dest.string(), TransferMode::Move);
      ASSERT_TRUE(r) << r.error();
      // The plain name is the point here: a run that took the earlier placement for a stranger
      // would answer P_2.jpg.
      EXPECT_EQ(*r, one(s.dest / "P.jpg"));
      s.expect_moved_once();
    }
  }
}

// A file under the name that is not this photo's earlier placement keeps
// its name and record; the photo takes the next free name.
TEST(Transfer, AnotherFileUnderTheNameIsNeverTakenForAnEarlierMove) {
  // Each case differs from an earlier placement in one respect: its record, its time
  // (1'600'003'600 is 3600 seconds after the photo's), its bytes, or the mode. Any one of them has
  // to be enough to leave the file alone.
  struct Case {
    const char* name;
    std::string bytes;
    int64_t mtime;
    std::string record;  // empty: none
    TransferMode mode;
  } cases[] = {
      {"the same bytes with a record of its own", std::string(1 << 20, 'q') + "photo", 1'600'000'000,
       R"({"rating":1})", TransferMode::Move},
      {"the same bytes and record, an hour apart", std::string(1 << 20, 'q') + "photo", 1'600'003'600, kRecord,
       TransferMode::Move},
      {"the same size, other bytes", std::string(1 << 20, 'q') + "other", 1'600'000'000, kRecord, TransferMode::Move},
      {"a copy always copies", std::string(1 << 20, 'q') + "photo", 1'600'000'000, kRecord, TransferMode::Copy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MoveSetup s(false);
    write_bytes(s.dest / "P.jpg", c.bytes);
    testing::set_mtime(s.dest / "P.jpg", c.mtime, 5);
    if (!c.record.empty()) write_bytes(s.dest / "tarvilo" / "P.jpg.json", c.record);
    auto r = transfer_images(one(s.photo), s.dest.string(), c.mode);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, one(s.dest / "P_2.jpg"));
    EXPECT_EQ(read_bytes(s.dest / "P.jpg"), c.bytes);
    EXPECT_EQ(read_bytes(s.dest / "tarvilo" / "P.jpg.json"), c.record);
    EXPECT_EQ(read_bytes(s.dest / "tarvilo" / "P_2.jpg.json"), kRecord);
    // The outcome at the destination is the same for both modes. Only a move takes the photo away
    // from its source.
    EXPECT_EQ(fs::exists(s.photo), c.mode == TransferMode::Copy);
  }
}

// A record that cannot be written under the new name keeps the photo where
// it is, with its record: a photo never goes anywhere without it.
TEST(Transfer, APhotoWhoseRecordCannotFollowStaysWithIt) {
  for (TransferMode mode : {TransferMode::Move, TransferMode::Copy}) {
    MoveSetup s(false);
    // A regular file under this name keeps the data folder from being made, so the record has
    // nowhere to go.
    write_bytes(s.dest / "tarvilo", "a file where the data folder would be");
    auto r = transfer_images(one(s.photo), s.dest.string(), mode);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("編集データを引き継げませんでした: " + s.photo.string() + ": ")) << r.error();
    // Nothing but the blocking file may be there: the photo must not arrive before its record has
    // been written, nor leave a temporary file behind.
    EXPECT_EQ(folder_names(s.dest), std::set<std::string>{"tarvilo"});
    EXPECT_EQ(read_bytes(s.record), kRecord);
    EXPECT_TRUE(fs::exists(s.photo));
  }
}

// On one volume a move never copies: the photo keeps its file (and so its
// inode, attributes and times).
TEST(Transfer, AMoveOnOneVolumeKeepsTheFile) {
  MoveSetup s(false);
  struct stat before {}, after {};
  ASSERT_EQ(::stat(s.photo.c_str(), &before), 0);
  ASSERT_TRUE(transfer_images(one(s.photo), s.dest.string(), TransferMode::Move));
  ASSERT_EQ(::stat((s.dest / "P.jpg").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  // A count of 2 would mean that the photo was linked to its new name and the old name was never
  // removed.
  EXPECT_EQ(after.st_nlink, 1u);
  s.expect_moved_once();
}

// Volumes that refuse RENAME_NOREPLACE (NFS, FUSE) or hard links (FAT,
// exFAT) still move a photo on one volume as the same file, never by a copy
// and a delete, and never over a file already there; a record left under the
// new name by a run cut short is rewritten as before.
TEST(Transfer, VolumesWithoutTheFlagOrHardLinksStillMoveTheFile) {
  // Each pair gives the error for the rename flag and then the one for hard links, with 0 leaving
  // that call to work as usual. The first two take away one way of claiming a name without
  // overwriting, and the last two take away both.
  const testing::FileCallQuirks quirks[] = {{EINVAL, 0}, {0, EPERM}, {EINVAL, EPERM}, {ENOSYS, EOPNOTSUPP}};
  for (const auto& q : quirks) {
    SCOPED_TRACE("flag refused with " + std::to_string(q.rename_flags_errno) + ", links with " +
                 std::to_string(q.link_errno));
    MoveSetup s(false);
    write_bytes(s.dest / "P.jpg", "already there");
    // A record with no photo beside it does not use up the number, so P_2.jpg is still the next
    // free name and this text has to be replaced.
    write_bytes(s.dest / "tarvilo" / "P_2.jpg.json", "left by a run cut short");
    struct stat before {}, after {};
    ASSERT_EQ(::stat(s.photo.c_str(), &before), 0);
    // Created after the setup, so only the transfer and the checks meet the refusals. It is
    // destroyed before s, so the scratch folders are removed with normal file calls.
    testing::ScopedFileCallQuirks volume(q);
    auto r = transfer_images(one(s.photo), s.dest.string(), TransferMode::Move);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, one(s.dest / "P_2.jpg"));
    ASSERT_EQ(::stat((s.dest / "P_2.jpg").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_nlink, 1u);
    EXPECT_EQ(read_bytes(s.dest / "P.jpg"), "already there");
    EXPECT_EQ(read_bytes(s.dest / "tarvilo" / "P_2.jpg.json"), kRecord);
    EXPECT_EQ(folder_names(s.disk / "a"), std::set<std::string>{"tarvilo"});
    EXPECT_EQ(folder_names(s.disk / "a" / "tarvilo"), std::set<std::string>{});
  }
}

// Copies a killed run was making in the destination (named where the file
// system has no unnamed files) go with the next transfer there; one still
// being written stays.
TEST(Transfer, CopiesLeftByAKilledRunGoWithTheNextTransfer) {
  MoveSetup s(false);
  // The leftover for Q.jpg must go as well, although only P.jpg is being copied: the sweep covers
  // the folder, not one photo. The third name has one letter more after copytmp and so is not such
  // a leftover.
  write_bytes(s.dest / ".P.jpg.abcdefghij.copytmp", "half a photo");
  write_bytes(s.dest / ".Q.jpg.abcdefghij.copytmp", "half another");
  write_bytes(s.dest / ".P.jpg.abcdefghij.copytmpx", "a user's file");
  // The descriptor stays open until after the listing is checked, which makes this the copy that
  // is still being written. Closing it earlier would turn the file into one more leftover.
  auto held = create_temp_file(s.dest, "R.jpg", "copytmp");
  ASSERT_TRUE(held) << held.error();
  ASSERT_TRUE(transfer_images(one(s.photo), s.dest.string(), TransferMode::Copy));
  EXPECT_EQ(folder_names(s.dest),
            (std::set<std::string>{"P.jpg", "tarvilo", ".P.jpg.abcdefghij.copytmpx", held->path.filename().string()}));
  ::close(held->fd);
}

}  // namespace
}  // namespace tarvilo::browse
