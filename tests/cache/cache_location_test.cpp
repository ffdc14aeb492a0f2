/*
 * Runs load_cache_location against real folders and a real settings file, then checks the returned
 * state, the settings left on disk and the files left in both folders. The load itself carries out
 * a pending move, so a test writes the settings and the cache files first and loads last. Settings
 * that cannot be used give an error result; a move that fails or leaves files behind still gives a
 * state, with startup_notice set. Two tests without the fixture cover the comparison of paths and
 * the status JSON.
 */
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include "cache/cache_location.h"
#include "core/json.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace tarvilo {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::ScratchDir;
using testing::write_bytes;

// First line of the notice for a failed move. It ends in a newline because the reason follows
// directly, so tests append the reason and compare the whole text.
const std::string kFailed = "キャッシュの移動に失敗しました。元の保存先を使用します。\n";

// Members are initialised in the order they are declared, so scratch has to stay first: the paths
// after it are built from it. They are only names at this point; a folder exists once a test
// creates it, and several tests rely on one being missing.
struct LocationTest : ::testing::Test {
  ScratchDir scratch;
  fs::path config = scratch / "config";
  fs::path default_dir = scratch / "tmp" / "lenscradle-cache";
  fs::path old_dir = scratch / "old" / "lenscradle-cache";
  fs::path new_dir = scratch / "new" / "lenscradle-cache";

  // Worked out on each call, so it follows config when a test points that at another folder.
  fs::path settings_file() const { return config / "cache-location.json"; }
  void settings(const std::string& text) { write_bytes(settings_file(), text); }
  // Takes Json rather than strings so that nullptr can be passed and is written as JSON null,
  // which stands for the default folder in "directory" and for no move in "pending".
  void settings(const Json& directory, const Json& pending) {
    settings(Json{{"directory", directory}, {"pending", pending}}.dump());
  }
  Json saved() { return Json::parse(read_bytes(settings_file())); }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
  // load the test goes on with an empty state instead of reading a value that is not there.
  CacheLocationState load_ok() {
    auto s = load_cache_location(config, default_dir);
    EXPECT_TRUE(s) << (s ? "" : s.error());
    return s ? *s : CacheLocationState{};
  }
};

TEST_F(LocationTest, MissingFileUsesTheDefaultAndWritesNothing) {
  auto s = load_ok();
  EXPECT_EQ(s.current_dir, default_dir);
  EXPECT_EQ(s.settings_file, settings_file());
  EXPECT_FALSE(s.pending_dir);
  EXPECT_FALSE(s.startup_notice);
  // Loading must not create the file: its absence already means the default.
  EXPECT_FALSE(fs::exists(settings_file()));
}

TEST_F(LocationTest, EmptyObjectAndUnknownMembersMeanTheDefault) {
  // Null counts the same as a missing member, unknown members are ignored, and white space around
  // the object is accepted.
  for (const char* text : {"{}", "{\"directory\": null, \"pending\": null, \"colour\": 3}", " {\"other\": [1]}\n"}) {
    settings(text);
    auto s = load_ok();
    EXPECT_EQ(s.current_dir, default_dir) << text;
    EXPECT_FALSE(s.startup_notice) << text;
  }
}

TEST_F(LocationTest, SettingsThatStopTheStart) {
  struct Case {
    const char* text;
    std::string error;  // exact, or a prefix when it ends in ": "
  } cases[] = {
      {"{\"directory\": \"relative/dir\"}", "キャッシュ保存先には絶対パスが必要です"},
      {"{\"directory\": \"\"}", "キャッシュ保存先には絶対パスが必要です"},
      {"{\"pending\": \"cache\"}", "キャッシュ保存先には絶対パスが必要です"},
      {"", "キャッシュ設定を読み込めません: "},
      {"[]", "キャッシュ設定を読み込めません: "},
      {"{\"directory\": 5}", "キャッシュ設定を読み込めません: "},
      {"{\"directory\": null, \"directory\": \"/a\"}", "キャッシュ設定を読み込めません: "},
      {"{} {}", "キャッシュ設定を読み込めません: "},
      // "/tmp\0x" would otherwise act on "/tmp" itself.
      {"{\"directory\": \"/tmp\\u0000x\"}", "キャッシュ設定を読み込めません: path contains a NUL byte"},
      {"{\"pending\": \"/tmp\\u0000\"}", "キャッシュ設定を読み込めません: path contains a NUL byte"},
  };
  for (const auto& c : cases) {
    settings(c.text);
    auto s = load_cache_location(config, default_dir);
    // The checks below read s.error(), which needs a failed result, so a load that succeeds ends
    // the test here.
    ASSERT_FALSE(s) << c.text;
    // Rows ending in ": " leave the rest open because its wording comes from the JSON reader. The
    // size check still demands that some detail follows the prefix.
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(s.error().starts_with(c.error)) << c.text << " -> " << s.error();
      EXPECT_GT(s.error().size(), c.error.size()) << "the reader's own text follows";
    } else {
      EXPECT_EQ(s.error(), c.error) << c.text;
    }
  }
}

TEST_F(LocationTest, UnreadableSettingsStopTheStart) {
  fs::create_directories(settings_file());  // a folder where the file should be
  auto s = load_cache_location(config, default_dir);
  ASSERT_FALSE(s);
  // On Linux a folder can be opened read-only and it is the read that fails, with EISDIR (21).
  // That must reach the caller and not pass for a missing file, which would quietly select the
  // default.
  EXPECT_EQ(s.error(), "キャッシュ設定を読み込めません: Is a directory (os error 21)");
}

TEST_F(LocationTest, PendingMoveCopiesSwitchesAndEmptiesTheOldFolder) {
  write_bytes(old_dir / "aaaa.jpg", std::string(20000, 'a'));  // more than one copy block
  write_bytes(old_dir / "thumb-1.png", "png");
  write_bytes(old_dir / "thumb-1.json.tmp", "any regular file moves");
  // Set after the write, which would otherwise replace it with the current time. The odd
  // nanoseconds reveal a copy that keeps only whole seconds.
  testing::set_mtime(old_dir / "aaaa.jpg", 1'600'000'000, 123'456'789);
  settings(old_dir.string(), new_dir.string());

  auto s = load_ok();
  EXPECT_EQ(s.current_dir, new_dir);
  EXPECT_FALSE(s.pending_dir);
  EXPECT_FALSE(s.startup_notice);
  EXPECT_EQ(read_bytes(new_dir / "aaaa.jpg"), std::string(20000, 'a'));
  EXPECT_EQ(read_bytes(new_dir / "thumb-1.png"), "png");
  EXPECT_EQ(read_bytes(new_dir / "thumb-1.json.tmp"), "any regular file moves");
  auto mtime = testing::mtime_of(new_dir / "aaaa.jpg");
  EXPECT_EQ(mtime.tv_sec, 1'600'000'000);
  EXPECT_EQ(mtime.tv_nsec, 123'456'789);
  // The working file used while copying must not outlive the move.
  EXPECT_FALSE(fs::exists(new_dir / ".tarvilo-cache-migration.tmp"));
  // Only the files leave the old location; the folder itself stays.
  EXPECT_TRUE(fs::is_directory(old_dir));
  EXPECT_TRUE(fs::is_empty(old_dir));
  EXPECT_EQ(saved(), (Json{{"directory", new_dir.string()}, {"pending", nullptr}}));
  // The parsed comparison above cannot see layout. This one fixes the two-space indent, the order
  // of the members and the missing final newline.
  EXPECT_EQ(read_bytes(settings_file()),
            "{\n  \"directory\": \"" + new_dir.string() + "\",\n  \"pending\": null\n}");
}

TEST_F(LocationTest, MoveBackToTheDefaultWritesNull) {
  // However the default folder is spelled, it is written as null.
  for (const fs::path& spelled : {default_dir, fs::path(default_dir.string() + "/"),
                                  default_dir.parent_path() / "." / "lenscradle-cache"}) {
    SCOPED_TRACE(spelled.string());
    // The previous round left a.png here and took it out of old_dir, so both sides are set up
    // again.
    fs::remove_all(default_dir);
    write_bytes(old_dir / "a.png", "a");
    settings(old_dir.string(), spelled.string());
    auto s = load_ok();
    // Plain path equality is too strict here: a trailing slash adds an empty last element, so "x/"
    // and "x" differ although they name one folder.
    EXPECT_TRUE(same_components(s.current_dir, default_dir)) << s.current_dir;
    EXPECT_FALSE(s.startup_notice);
    EXPECT_EQ(read_bytes(default_dir / "a.png"), "a");
    EXPECT_EQ(saved(), (Json{{"directory", nullptr}, {"pending", nullptr}}));
  }
}

// Makes unlinking inside dir fail: the immutable flag where the file system
// and privileges allow it, else a read-only folder (enough without root).
struct Undeletable {
  fs::path file;
  fs::path dir;
  // Records which of the two means took effect, since the destructor has to undo that same one.
  bool immutable = false;
  Undeletable(const fs::path& f) : file(f), dir(f.parent_path()) {
    int fd = ::open(file.c_str(), O_RDONLY);
    int flags = 0;
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      // The current flags are read first and one bit is added, so that the other attributes of the
      // file survive the write back.
      flags |= FS_IMMUTABLE_FL;
      immutable = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    if (fd >= 0) ::close(fd);
    // Without write permission no entry of the folder can be unlinked, while read and execute
    // still let the move list the folder and open its files for copying.
    if (!immutable) fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
  }
  // Has to run before the scratch folder is removed, or that removal would meet the same obstacle.
  ~Undeletable() {
    if (immutable) {
      int fd = ::open(file.c_str(), O_RDONLY);
      int flags = 0;
      if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
        flags &= ~FS_IMMUTABLE_FL;
        ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
      }
      if (fd >= 0) ::close(fd);
    } else {
      fs::permissions(dir, fs::perms::owner_all);
    }
  }
  bool works() const {
    // Root ignores folder permissions: then only the immutable flag helps.
    return immutable || ::geteuid() != 0;
  }
};

TEST_F(LocationTest, MoveWithLeftoversStillSwitchesAndSaysSo) {
  write_bytes(old_dir / "a.png", "a");
  write_bytes(old_dir / "b.png", "b");
  settings(old_dir.string(), new_dir.string());
  // Declared outside the block so that the state outlives stuck. The file becomes deletable again
  // at the closing brace, before the checks.
  std::optional<CacheLocationState> s;
  {
    Undeletable stuck(old_dir / "a.png");
    // Skipping returns from the test, but stuck is still destroyed and restores the permissions.
    if (!stuck.works()) GTEST_SKIP() << "cannot make a file undeletable here";
    s = load_ok();
  }
  EXPECT_EQ(s->current_dir, new_dir);
  ASSERT_TRUE(s->startup_notice);
  EXPECT_TRUE(s->startup_notice->starts_with(
      "新しいキャッシュ保存先へ切り替えましたが、移動元の一部ファイルを削除できませんでした: "))
      << *s->startup_notice;
  // The number depends on the means used: the immutable flag gives EPERM (1), a read-only folder
  // gives EACCES (13).
  EXPECT_TRUE(s->startup_notice->ends_with("(os error 1)") || s->startup_notice->ends_with("(os error 13)"))
      << *s->startup_notice;
  // Leftovers do not undo the switch. With pending cleared, the next start has no move to repeat.
  EXPECT_EQ(saved(), (Json{{"directory", new_dir.string()}, {"pending", nullptr}}));
  EXPECT_EQ(read_bytes(new_dir / "a.png"), "a");
  EXPECT_EQ(read_bytes(new_dir / "b.png"), "b");
}

TEST_F(LocationTest, IdenticalFoldersOnlyClearThePendingMove) {
  write_bytes(old_dir / "a.png", "a");
  fs::create_directories(scratch / "link-parent");
  fs::create_directory_symlink(old_dir, scratch / "link-parent" / "cache");
  // Three other names for old_dir: one trailing slash, two, and a symbolic link that leads to it.
  // The link is recognised only after resolving the path.
  for (std::string pending : {old_dir.string() + "/", old_dir.string() + "//", (scratch / "link-parent" / "cache").string()}) {
    settings(old_dir.string(), pending);
    auto s = load_ok();
    // The folder keeps the spelling from "directory", not the one from "pending".
    EXPECT_EQ(s.current_dir, old_dir) << pending;
    EXPECT_FALSE(s.pending_dir) << pending;
    EXPECT_FALSE(s.startup_notice) << pending;
    EXPECT_EQ(saved(), (Json{{"directory", old_dir.string()}, {"pending", nullptr}})) << pending;
  }
  // Source and destination are one folder here, so emptying the source after a copy would have
  // deleted the only file.
  EXPECT_EQ(read_bytes(old_dir / "a.png"), "a");
}

TEST_F(LocationTest, FailedMovesKeepTheOldFolderAndTheFile) {
  // The functions take the fixture as an argument because its paths change for each case. They are
  // called only after the new paths are set, so they see the current ones.
  struct Case {
    const char* what;
    std::function<void(LocationTest&)> arrange;
    std::function<fs::path(LocationTest&)> pending;
    std::function<std::string(LocationTest&)> reason;
  } cases[] = {
      {"overlapping folders", [](LocationTest&) {},
       [](LocationTest& t) { return t.old_dir / "inner"; },
       [](LocationTest&) { return std::string("移動元と移動先が重なるフォルダは指定できません"); }},
      {"new folder inside-out", [](LocationTest&) {},
       [](LocationTest& t) { return t.old_dir.parent_path(); },
       [](LocationTest&) { return std::string("移動元と移動先が重なるフォルダは指定できません"); }},
      {"destination is a file", [](LocationTest& t) { write_bytes(t.new_dir, "file"); },
       [](LocationTest& t) { return t.new_dir; },
       [](LocationTest&) { return std::string("保存先の専用フォルダが通常のフォルダではありません"); }},
      {"destination is a link", [](LocationTest& t) {
         // Creating a symbolic link does not create the folders above it.
         fs::create_directories(t.new_dir.parent_path());
         fs::create_directories(t.scratch / "elsewhere");
         fs::create_directory_symlink(t.scratch / "elsewhere", t.new_dir);
       },
       [](LocationTest& t) { return t.new_dir; },
       [](LocationTest&) { return std::string("保存先の専用フォルダが通常のフォルダではありません"); }},
      {"different bytes in the destination", [](LocationTest& t) { write_bytes(t.new_dir / "a.png", "A"); },
       [](LocationTest& t) { return t.new_dir; },
       [](LocationTest& t) {
         // The two files are one byte long and differ only in content, "A" against "a", so
         // comparing names and sizes would not find the conflict.
         return "保存先に異なるファイルがあります。空の保存先を選択してください: " + (t.new_dir / "a.png").string();
       }},
      {"foreign file in the destination", [](LocationTest& t) { write_bytes(t.new_dir / "z.png", "z"); },
       [](LocationTest& t) { return t.new_dir; },
       [](LocationTest& t) {
         // Here the old folder has no z.png at all, and a file without a counterpart is refused
         // just like a differing one.
         return "保存先に異なるファイルがあります。空の保存先を選択してください: " + (t.new_dir / "z.png").string();
       }},
      {"subfolder in the old cache", [](LocationTest& t) { fs::create_directories(t.old_dir / "sub"); },
       [](LocationTest& t) { return t.new_dir; },
       [](LocationTest&) { return std::string("キャッシュ内に通常のファイル以外があるため移動できません"); }},
      {"link in the old cache", [](LocationTest& t) { fs::create_symlink("/etc/passwd", t.old_dir / "l.png"); },
       [](LocationTest& t) { return t.new_dir; },
       [](LocationTest&) { return std::string("キャッシュ内に通常のファイル以外があるため移動できません"); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir fresh;
    // The fixture takes over the new folder and fresh holds the first one until the swap at the
    // end of the round. The paths derived from scratch do not follow by themselves, hence the
    // assignments below; default_dir stays in the first folder, which is fine as no row moves to
    // or from it.
    scratch.path.swap(fresh.path);  // each case in its own folders
    config = scratch / "config";
    old_dir = scratch / "old" / "lenscradle-cache";
    new_dir = scratch / "new" / "lenscradle-cache";
    write_bytes(old_dir / "a.png", "a");
    c.arrange(*this);
    fs::path pending = c.pending(*this);
    settings(old_dir.string(), pending.string());
    // Kept as raw bytes, since a failed move must not even reformat the file. The request stays in
    // it and the next start reads it again.
    std::string before = read_bytes(settings_file());
    auto s = load_ok();
    EXPECT_EQ(s.current_dir, old_dir);
    EXPECT_EQ(s.pending_dir, pending);
    ASSERT_TRUE(s.startup_notice);
    EXPECT_EQ(*s.startup_notice, kFailed + c.reason(*this));
    EXPECT_EQ(read_bytes(settings_file()), before);
    EXPECT_EQ(read_bytes(old_dir / "a.png"), "a");
    scratch.path.swap(fresh.path);
  }
}

TEST_F(LocationTest, MissingOldFolderThatIsNotTheDefault) {
  settings(old_dir.string(), new_dir.string());
  auto s = load_ok();
  EXPECT_EQ(s.current_dir, old_dir);
  EXPECT_EQ(*s.startup_notice,
            kFailed + "移動元のキャッシュ保存先を確認できません。ドライブの接続を確認してください: " + old_dir.string());
  // A refused move must not leave an empty destination behind.
  EXPECT_FALSE(fs::exists(new_dir));
}

TEST_F(LocationTest, InterruptedMoveResumesWithoutCopyingFinishedFiles) {
  write_bytes(old_dir / "done.png", "done");
  write_bytes(old_dir / "todo.png", "todo");
  write_bytes(new_dir / "done.png", "done");
  // This name has no counterpart in the old folder either, but it must not block the move as a
  // foreign file does.
  write_bytes(new_dir / ".tarvilo-cache-migration.tmp", "half a copy");
  auto inode_before = fs::status(new_dir / "done.png");
  // A new copy renamed over done.png would give the name another inode. Equal numbers before and
  // after mean that no such replacement took place.
  struct stat before {};
  ::stat((new_dir / "done.png").c_str(), &before);
  settings(old_dir.string(), new_dir.string());
  auto s = load_ok();
  EXPECT_EQ(s.current_dir, new_dir);
  EXPECT_FALSE(s.startup_notice);
  struct stat after {};
  ::stat((new_dir / "done.png").c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);  // not copied again
  EXPECT_EQ(read_bytes(new_dir / "todo.png"), "todo");
  EXPECT_FALSE(fs::exists(new_dir / ".tarvilo-cache-migration.tmp"));
  (void)inode_before;
}

TEST_F(LocationTest, MissingDefaultFolderMovesNothing) {
  // Null selects the default folder, which was never created. Unlike a missing folder that was
  // chosen explicitly, this is no failure: there is nothing to copy, and the switch goes ahead.
  settings(nullptr, new_dir.string());
  auto s = load_ok();
  EXPECT_EQ(s.current_dir, new_dir);
  EXPECT_FALSE(s.startup_notice);
  // The destination is created even though no file goes into it.
  EXPECT_TRUE(fs::is_directory(new_dir));
  EXPECT_EQ(saved(), (Json{{"directory", new_dir.string()}, {"pending", nullptr}}));

  // The same move into a folder that already holds files: none of them has a
  // counterpart, so the move is refused.
  fs::remove_all(default_dir);
  write_bytes(new_dir / "x.png", "x");
  settings(nullptr, new_dir.string());
  auto refused = load_ok();
  EXPECT_EQ(refused.current_dir, default_dir);
  EXPECT_EQ(*refused.startup_notice, kFailed + "保存先に異なるファイルがあります。空の保存先を選択してください: " +
                                         (new_dir / "x.png").string());
}

TEST(SameLocation, ComparesComponentsAfterResolving) {
  // Paths under /no/such never resolve, so these compare as written.
  struct Case {
    const char* a;
    const char* b;
    bool same;     // same_components and same_location
    // Overlap means that the components of one path begin the other: /no/such/b lies above
    // /no/such/b/c. /no/such/bc and /no/such/b share only leading characters, not the last
    // component, so a plain string prefix test would wrongly refuse them.
    bool overlap;  // check_cache_move refuses them as overlapping
  } cases[] = {
      {"/no/such//b/", "/no/such/b", true, true},
      {"/no/such/./b/.", "/no/such/b", true, true},
      {"/no/such/bc", "/no/such/b", false, false},
      {"/no/such/b", "/no/such/b/c", false, true},
      {"/no/such/./b", "/no/such/b/c", false, true},
      {"/no/such/b/../c", "/no/such/c", false, false},  // ".." may cross a link: kept
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " | " + c.b);
    EXPECT_EQ(same_components(c.a, c.b), c.same);
    EXPECT_EQ(same_location(c.a, c.b), c.same);
    // Returns the reason for a refusal, or nothing. That the folders do not exist is no reason
    // here, so the overlap column alone decides.
    auto refusal = check_cache_move(c.a, c.b);
    EXPECT_EQ(refusal.has_value(), c.overlap);
    if (refusal) {
      EXPECT_EQ(*refusal, "移動元と移動先が重なるフォルダは指定できません");
    }
  }
}

TEST_F(LocationTest, DefaultFolderSpelledWithDotsIsStillTheDefault) {
  // The default folder is missing and written with "/./": it is the default,
  // so the move goes on instead of failing on a missing source.
  const fs::path spelled = default_dir.parent_path() / "." / "lenscradle-cache";
  // The default is named explicitly instead of by null, so it has to be recognised by comparing
  // components.
  settings(spelled.string(), new_dir.string());
  auto s = load_ok();
  EXPECT_EQ(s.current_dir, new_dir);
  // The streamed part is evaluated only if the check fails, which is when the notice has a value
  // to read.
  EXPECT_FALSE(s.startup_notice) << *s.startup_notice;
  EXPECT_EQ(saved(), (Json{{"directory", new_dir.string()}, {"pending", nullptr}}));
}

TEST(CacheLocationStatus, RefusesPathsThatAreNotUtf8) {
  CacheLocationState s;
  s.current_dir = "/ok";
  // The byte 0xFF occurs in no valid UTF-8 text, so this path cannot be put into JSON and the call
  // has to fail.
  s.default_dir = "/bad\xff";
  EXPECT_FALSE(cache_location_status(s));
  s.default_dir = "/def";
  auto j = cache_location_status(s);
  ASSERT_TRUE(j);
  // Without a pending move the member is still present, as null.
  EXPECT_EQ(j->dump(), R"({"currentDirectory":"/ok","defaultDirectory":"/def","pendingDirectory":null})");
}

}  // namespace
}  // namespace tarvilo
