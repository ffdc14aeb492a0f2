// Temporaries of atomic writes: names that fit whatever the target's name,
// and the ones that a killed run left, recognised by our exact pattern and
// by their writer's free lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "core/atomic_file.h"
#include "core/fd_io.h"
#include "tests/support/temp_dir.h"

namespace tarvilo {
namespace {

namespace fs = std::filesystem;

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

void touch(const fs::path& p) {
  FILE* f = std::fopen(p.c_str(), "w");
  ASSERT_NE(f, nullptr) << p;
  std::fclose(f);
}

TEST(AtomicTemporaries, ALongNameGetsAShortTemporary) {
  testing::ScratchDir dir;
  // 250 bytes: the long temporary would be 13 + 6 bytes longer than the
  // largest name a folder entry can have.
  std::string name(246, 'n');
  name += ".jpg";
  fs::path target = dir.path / name;
  ASSERT_TRUE(write_file_atomic(target, "first").has_value());
  ASSERT_TRUE(write_file_atomic(target, "second", AtomicWriteOptions{.flush = true, .mtime = {}, .temp_extension = "lctmp"}).has_value());
  EXPECT_EQ(read_file(target).value(), "second");
  EXPECT_EQ(names_in(dir.path), std::set<std::string>{name});

  auto tmp = create_temp_file(dir.path, name, "lctmp");
  ASSERT_TRUE(tmp.has_value()) << tmp.error();
  ::close(tmp->fd);
  std::string got = tmp->path.filename().string();
  EXPECT_TRUE(got.starts_with(".tarvilo.") && got.ends_with(".lctmp") && got.size() == 9 + 16 + 6) << got;
  EXPECT_TRUE(is_temporary_name(got, name, "lctmp"));

  auto normal = create_temp_file(dir.path, "a.jpg", "tmp");
  ASSERT_TRUE(normal.has_value());
  ::close(normal->fd);
  EXPECT_EQ(normal->path.filename().string().size(), 1 + 5 + 1 + 10 + 4u);
}

TEST(AtomicTemporaries, OurPatternExactly) {
  struct Case {
    const char* name;
    const char* stem;
    const char* ext;
    bool ours;
  } cases[] = {
      {".a.jpg.abcdefghij.lctmp", "a.jpg", "lctmp", true},
      {".a.jpg.abcdefghij.lctmp", "", "lctmp", true},
      {".a.jpg.abcdefghij.lctmp", "b.jpg", "lctmp", false},
      {".a.jpg.abcdefghij.lctmp", "a.jpg", "tmp", false},
      {".a.jpg.abcdefghi.lctmp", "a.jpg", "lctmp", false},    // nine random characters
      {".a.jpg.abcdefghiJ.lctmp", "a.jpg", "lctmp", false},   // not our alphabet
      {"a.jpg.abcdefghij.lctmp", "a.jpg", "lctmp", false},    // no leading dot
      {"..abcdefghij.tmp", "", "tmp", false},                 // no stem
      {".tarvilo.0123456789abcdef.tmp", "any.json", "tmp", true},
      {".tarvilo.0123456789abcde.tmp", "any.json", "tmp", false},
      {".x.json.0123456789.tmp", "x.json", "tmp", true},
      {".x.json.0123456789.tmp.bak", "x.json", "tmp", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_temporary_name(c.name, c.stem, c.ext), c.ours) << c.name << " " << c.stem;
}

// A temporary as its writer holds it while writing: open and locked.
struct HeldTemporary {
  int fd = -1;
  explicit HeldTemporary(const fs::path& p) {
    fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0) << p;
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << p;
  }
  ~HeldTemporary() { ::close(fd); }
};

TEST(AtomicTemporaries, AbandonedOnesAreRemovedAndNothingElse) {
  testing::ScratchDir dir;
  const std::set<std::string> abandoned = {".a.jpg.abcdefghij.lctmp", ".tarvilo.0123456789abcdef.lctmp"};
  const std::set<std::string> others = {"a.jpg", ".b.jpg.abcdefghij.lctmp", ".a.jpg.abcdefghi.lctmp",
                                        "a.jpg.abcdefghij.lctmp", ".a.jpg.abcdefghij.tmp"};
  for (const auto& n : abandoned) touch(dir.path / n);
  for (const auto& n : others) touch(dir.path / n);
  fs::create_directory(dir.path / ".a.jpg.zzzzzzzzzz.lctmp");  // not a regular file
  // Written right now by a writer that holds its lock: stays, however old.
  HeldTemporary live(dir.path / ".a.jpg.klmnopqrst.lctmp");

  EXPECT_EQ(remove_stale_temporaries(dir.path, "a.jpg", "lctmp"), 2u);
  std::set<std::string> left = others;
  left.insert(".a.jpg.zzzzzzzzzz.lctmp");
  left.insert(".a.jpg.klmnopqrst.lctmp");
  EXPECT_EQ(names_in(dir.path), left);
  EXPECT_EQ(remove_stale_temporaries(dir.path, "a.jpg", "lctmp", 0), 0u);
  // Any stem: the other photo's abandoned temporary goes too.
  EXPECT_EQ(remove_stale_temporaries(dir.path, "", "lctmp", 0), 1u);
  EXPECT_EQ(remove_stale_temporaries(dir.path / "missing", "", "lctmp", 0), 0u);
  EXPECT_TRUE(fs::exists(dir.path / ".a.jpg.klmnopqrst.lctmp"));
}

TEST(AtomicTemporaries, OurOwnTemporariesHoldTheirWritersLock) {
  testing::ScratchDir dir;
  auto tmp = create_temp_file(dir.path, "a.jpg", "tmp");
  ASSERT_TRUE(tmp.has_value()) << tmp.error();
  EXPECT_FALSE(remove_abandoned_temporary(tmp->path, 0));
  EXPECT_TRUE(fs::exists(tmp->path));
  ::close(tmp->fd);
  EXPECT_TRUE(remove_abandoned_temporary(tmp->path, 0));
  EXPECT_FALSE(fs::exists(tmp->path));

  // A fixed name another writer holds is not taken over.
  HeldTemporary held(dir.path / ".fixed.tarvilo-tmp");
  int fd = ::open((dir.path / ".fixed.tarvilo-tmp").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(lock_new_temporary(fd));
  ::close(fd);
}

TEST(AtomicTemporaries, StreamedContentsAndTheirFailures) {
  testing::ScratchDir dir;
  fs::path target = dir.path / "big.bin";
  ASSERT_TRUE(write_file_atomic_with(target, [](int fd) { return write_all(fd, std::string(3 << 20, 'z')); }));
  EXPECT_EQ(read_file(target).value(), std::string(3 << 20, 'z'));
  // A writer that fails leaves the target as it was and no temporary.
  auto failed = write_file_atomic_with(target, [](int fd) -> Status {
    (void)write_all(fd, "half");
    return fail("the source ran dry");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "the source ran dry");
  EXPECT_EQ(names_in(dir.path), std::set<std::string>{"big.bin"});
  EXPECT_EQ(read_file(target).value().size(), size_t{3} << 20);
}

TEST(AtomicTemporaries, ARenameThatFailsRemovesTheTemporary) {
  testing::ScratchDir dir;
  fs::create_directories(dir.path / "target" / "full");  // a folder that is not empty cannot be replaced
  fs::path temp = dir.path / ".target.abcdefghij.tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  auto r = close_and_rename(fd, temp, dir.path / "target", write_all(fd, "bytes"));
  ASSERT_FALSE(r);
  EXPECT_EQ(names_in(dir.path), std::set<std::string>{"target"});
  // The write's own failure wins and nothing is renamed.
  fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  r = close_and_rename(fd, temp, dir.path / "other", fail("disk full"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "disk full");
  EXPECT_EQ(names_in(dir.path), std::set<std::string>{"target"});
}

}  // namespace
}  // namespace tarvilo
