#include "browse/folder_tree.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "deep_chain.h"
#include "temp_dir.h"
#include "tests/support/unprivileged.h"

namespace tarvilo::browse {
namespace {

TEST(FolderTree, UnreadableFoldersAsTheSystemReportsThem) {
  RUN_UNPRIVILEGED_WHEN_ROOT();  // root reads every folder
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

TEST(FolderTree, SubfolderThatCannotBeOpenedIsListedWithoutChildren) {
  // The listed folder's path still resolves; its subfolder's path is one
  // name too long to open, whoever runs the test.
  testing::TempDir dir;
  const size_t step = 201;  // "/" and a 200-byte name
  const size_t levels = (4095 - dir.str().size()) / step;
  const testing::DeepChain chain(dir.path(), int(levels) + 2);
  ASSERT_EQ(chain.levels(), levels + 2);
  const std::string listed = chain.path(dir.path(), levels);
  ASSERT_LT(listed.size(), 4096u);
  ASSERT_GE(listed.size() + step, 4096u);
  auto items = list_subdirectories_task(listed);
  ASSERT_TRUE(items) << items.error();
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].path, chain.path(dir.path(), levels + 1));
  EXPECT_FALSE((*items)[0].has_children);  // it holds a folder, but cannot be opened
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
