// Copies of user files: made whole in the destination folder before they
// have their name there, never replacing anything, with the user's extended
// attributes.
#include "core/file_copy.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include "core/atomic_file.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unprivileged.h"

namespace tarvilo {
namespace {

namespace fs = std::filesystem;
using testing::folder_names;
using testing::read_bytes;
using testing::ScratchDir;
using testing::write_bytes;

// Runs `copy` in a child allowed to write files of at most `limit` bytes,
// with SIGXFSZ at its default (the kernel kills the child as its write
// crosses the limit) or ignored (the write fails with EFBIG). Answers the
// child's wait status.
template <class F>
int in_child_with_file_limit(rlim_t limit, bool killed, F&& copy) {
  pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGXFSZ, killed ? SIG_DFL : SIG_IGN);
    struct rlimit lim {limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    std::_Exit(copy() ? 0 : 3);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return status;
}

TEST(FileCopy, ACopyCutShortLeavesNothingUnderItsName) {
  ScratchDir dir;
  write_bytes(dir / "src" / "IMG_1.jpg", std::string(4 << 20, 'p'));
  fs::create_directories(dir / "dest");
  for (bool killed : {true, false}) {
    SCOPED_TRACE(killed ? "killed halfway" : "the disk refuses the rest");
    int status = in_child_with_file_limit(1 << 20, killed, [&] {
      return copy_file_exclusive(dir / "src" / "IMG_1.jpg", dir / "dest" / "IMG_1.jpg").has_value();
    });
    if (killed) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
    }
    // The unnamed file of a killed copy went with its process; a named
    // temporary (file systems without unnamed files) is one the next copy
    // into the folder removes.
    (void)remove_stale_temporaries(dir / "dest", {}, kCopyTempExtension);
    EXPECT_EQ(folder_names(dir / "dest"), std::set<std::string>{});
  }
  ASSERT_TRUE(copy_file_exclusive(dir / "src" / "IMG_1.jpg", dir / "dest" / "IMG_1.jpg"));
  EXPECT_EQ(read_bytes(dir / "dest" / "IMG_1.jpg"), std::string(4 << 20, 'p'));
}

TEST(FileCopy, ATakenNameIsNeverReplaced) {
  ScratchDir dir;
  write_bytes(dir / "a.jpg", "new");
  write_bytes(dir / "dest" / "a.jpg", "old");
  auto r = copy_file_exclusive(dir / "a.jpg", dir / "dest" / "a.jpg");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().errno_value, EEXIST);
  EXPECT_EQ(read_bytes(dir / "dest" / "a.jpg"), "old");
  EXPECT_EQ(folder_names(dir / "dest"), std::set<std::string>{"a.jpg"});
}

// The user namespace travels where both volumes keep it (the disk, and
// /dev/shm where the kernel keeps user attributes on tmpfs); the copy goes
// on without it where the destination keeps none.
TEST(FileCopy, UserExtendedAttributesTravel) {
  ScratchDir disk;
  fs::path src = disk / "a.jpg";
  write_bytes(src, "photo");
  const std::string where_from = "https://example.org/photo";
  if (::setxattr(src.c_str(), "user.xdg.origin.url", where_from.data(), where_from.size(), 0) != 0)
    GTEST_SKIP() << "no user extended attributes on " << disk.path;
  ASSERT_EQ(::setxattr(src.c_str(), "user.empty", "", 0, 0), 0);
  std::vector<fs::path> dests = {disk / "dest"};
  std::optional<ScratchDir> shm;
  if (fs::is_directory("/dev/shm")) {
    shm.emplace("../../dev/shm/tarvilo-test-");
    dests.push_back(shm->path);
  }
  for (const fs::path& dest : dests) {
    SCOPED_TRACE(dest);
    fs::create_directories(dest);
    ASSERT_TRUE(copy_file_exclusive(src, dest / "a.jpg"));
    char buf[256];
    ssize_t n = ::getxattr((dest / "a.jpg").c_str(), "user.xdg.origin.url", buf, sizeof buf);
    if (n < 0 && errno == EOPNOTSUPP) continue;  // a volume that keeps none
    ASSERT_GE(n, 0) << errno;
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), where_from);
    EXPECT_EQ(::getxattr((dest / "a.jpg").c_str(), "user.empty", buf, sizeof buf), 0);
  }
}

// A read-only photo of an ordinary user keeps its attributes and its bits
// (attributes need write permission, so they are set before the bits).
TEST(FileCopy, AReadOnlyPhotoKeepsItsAttributes) {
  RUN_UNPRIVILEGED_WHEN_ROOT();
  ScratchDir disk;
  fs::path src = disk / "a.jpg";
  write_bytes(src, "photo");
  if (::setxattr(src.c_str(), "user.xdg.comment", "kept", 4, 0) != 0)
    GTEST_SKIP() << "no user extended attributes on " << disk.path;
  ::chmod(src.c_str(), 0444);
  fs::create_directories(disk / "dest");
  auto r = copy_file_exclusive(src, disk / "dest" / "a.jpg");
  ASSERT_TRUE(r) << r.error().text;
  char buf[16];
  ssize_t n = ::getxattr((disk / "dest" / "a.jpg").c_str(), "user.xdg.comment", buf, sizeof buf);
  ASSERT_EQ(n, 4);
  EXPECT_EQ(std::string(buf, 4), "kept");
  struct stat st {};
  ASSERT_EQ(::stat((disk / "dest" / "a.jpg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u);
}

}  // namespace
}  // namespace tarvilo
