#include "browse/folder_tree.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "temp_dir.h"

namespace tarvilo::browse {
namespace {

TEST(FolderTree, UnreadableFoldersAsTheSystemReportsThem) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "top/locked/inner");
  std::filesystem::permissions(dir.path() / "top/locked", std::filesystem::perms::none);
  auto items = list_subdirectories_task(dir / "top");
  ASSERT_TRUE(items) << items.error();
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].name, "locked");
  EXPECT_FALSE((*items)[0].has_children);  // cannot be opened: no expander
  auto denied = list_subdirectories_task(dir / "top/locked");
  std::filesystem::permissions(dir.path() / "top/locked", std::filesystem::perms::owner_all);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error(), "Permission denied (os error 13)");  // the system's text alone
}

TEST(FolderTree, NamesThatAreNotUtf8AreLeftOut) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "bad\xff");
  std::filesystem::create_directories(dir.path() / "good/bad\xff");
  auto items = list_subdirectories_task(dir.str());
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].path, dir / "good");
  EXPECT_FALSE((*items)[0].has_children);
  EXPECT_EQ(subfolders_to_json(*items).dump(),
            R"([{"path":")" + (dir / "good") + R"(","name":"good","hasChildren":false}])");
}

}  // namespace
}  // namespace tarvilo::browse
