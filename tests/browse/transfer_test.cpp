// Copying and moving photos with their records over generated trees, within
// one volume and between the disk and /dev/shm.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "browse/folder_ops.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace tarvilo::browse {
namespace {

namespace fs = std::filesystem;
using testing::folder_names;
using testing::read_bytes;
using testing::ScratchDir;
using testing::write_bytes;

std::vector<std::string> texts(std::initializer_list<fs::path> paths) {
  std::vector<std::string> out;
  for (const fs::path& p : paths) out.push_back(p.string());
  return out;
}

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
  EXPECT_EQ(folder_names(dir / "a" / "tarvilo"), std::set<std::string>{});
  EXPECT_EQ(folder_names(dir / "a"), std::set<std::string>{"tarvilo"});
}

TEST(Transfer, FreeNamesFollowTheExtensionRules) {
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
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'600'000'000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
  EXPECT_EQ(read_bytes(dir / "src" / "tarvilo" / "a.jpg.json"), R"({"rating":2})");
  EXPECT_EQ(read_bytes(dir / "dest" / "tarvilo" / "a.jpg.json"), R"({"rating":2})");
}

TEST(Transfer, MovesAcrossVolumesCopyThenDelete) {
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  ScratchDir disk;
  ScratchDir shm("../../dev/shm/tarvilo-test-");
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
  auto r = transfer_images(texts({dir / "a.jpg", dir / "b.jpg", dir / "c.jpg"}), (dir / "dest").string(),
                           TransferMode::Move);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "ファイルが見つかりません: " + (dir / "b.jpg").string());
  EXPECT_EQ(folder_names(dir / "dest"), std::set<std::string>{"a.jpg"});
  EXPECT_TRUE(fs::exists(dir / "c.jpg"));
}

}  // namespace
}  // namespace tarvilo::browse
