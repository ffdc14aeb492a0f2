// Temporaries of atomic writes: names that fit whatever the target's name,
// and the stale ones that a killed run left, recognised by our exact pattern.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "core/atomic_file.h"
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

TEST(AtomicTemporaries, StaleOnesAreRemovedAndNothingElse) {
  testing::ScratchDir dir;
  const std::set<std::string> ours = {".a.jpg.abcdefghij.lctmp", ".tarvilo.0123456789abcdef.lctmp"};
  const std::set<std::string> others = {"a.jpg", ".b.jpg.abcdefghij.lctmp", ".a.jpg.abcdefghi.lctmp",
                                        "a.jpg.abcdefghij.lctmp", ".a.jpg.abcdefghij.tmp"};
  for (const auto& n : ours) touch(dir.path / n);
  for (const auto& n : others) touch(dir.path / n);
  fs::create_directory(dir.path / ".a.jpg.zzzzzzzzzz.lctmp");  // not a regular file

  // Fresh ones may belong to a write under way: kept.
  EXPECT_EQ(remove_stale_temporaries(dir.path, "a.jpg", "lctmp"), 0u);
  EXPECT_EQ(remove_stale_temporaries(dir.path, "a.jpg", "lctmp", 0), 2u);
  std::set<std::string> left = others;
  left.insert(".a.jpg.zzzzzzzzzz.lctmp");
  EXPECT_EQ(names_in(dir.path), left);
  // Any stem: the other photo's temporary goes too.
  EXPECT_EQ(remove_stale_temporaries(dir.path, "", "lctmp", 0), 1u);
  EXPECT_EQ(remove_stale_temporaries(dir.path / "missing", "", "lctmp", 0), 0u);
}

}  // namespace
}  // namespace tarvilo
