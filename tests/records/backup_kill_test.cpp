// Backups and restores killed at every step that changes a name (a rename,
// a link, an unlink), through the file-call shim in a forked child: what a
// kill leaves must lose no record, and the next run must leave nothing of
// the killed one behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "core/atomic_file.h"
#include "records/backup.h"
#include "tests/support/file_call_shim.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace tarvilo {
namespace {

namespace fs = std::filesystem;
using testing::folder_names;
using testing::read_bytes;
using testing::ScratchDir;
using testing::write_bytes;

enum class Outcome { Killed, Finished, Failed };

// Runs fn in a child that ends, as a kill would, just before its nth call
// that changes a name.
template <class Fn>
Outcome run_killed_at(int n, Fn&& fn) {
  pid_t pid = ::fork();
  if (pid == 0) {
    testing::exit_before_change(n);
    ::_exit(fn() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == testing::kKilledExit) return Outcome::Killed;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Outcome::Finished;
  return Outcome::Failed;
}

// Relative record path -> content, for every record file of the tree (both
// data folders), backups left out.
using Records = std::map<std::string, std::string>;

Records records_in(const fs::path& root) {
  Records current, legacy;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string name = it->path().filename().string();
    if (it->is_directory() && (is_backup_folder_name(name) || name.starts_with("."))) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file() || !name.ends_with(".json")) continue;
    std::string parent = it->path().parent_path().filename().string();
    if (parent != "tarvilo" && parent != "lenscradle") continue;
    // One key per photo; its record is the current data folder's when both
    // folders hold one, as readers take it.
    fs::path rel = it->path().lexically_relative(root);
    std::string key = (rel.parent_path().parent_path() / name).string();
    (parent == "tarvilo" ? current : legacy)[key] = read_bytes(it->path());
  }
  for (auto& [key, bytes] : current) legacy[key] = std::move(bytes);
  return legacy;
}

std::set<std::string> hidden_names(const fs::path& dir) {
  std::set<std::string> out;
  for (const std::string& n : folder_names(dir)) {
    if (n.starts_with(".")) out.insert(n);
  }
  return out;
}

// The tree when its backup was made, and after the edits that follow.
void lay_out_backed_up(const fs::path& root) {
  for (const char* p : {"a", "b", "c", "d", "e"}) write_bytes(root / "tarvilo" / (std::string(p) + ".jpg.json"), R"({"rating":1})");
  write_bytes(root / "Trip: Kyoto" / "tarvilo" / "x.jpg.json", R"({"rating":1})");
  write_bytes(root / "Trip: Kyoto" / "tarvilo" / "y.jpg.json", R"({"rating":1})");
}

void edit_after_backup(const fs::path& root) {
  for (const char* p : {"a", "b", "c"}) write_bytes(root / "tarvilo" / (std::string(p) + ".jpg.json"), R"({"rating":2})");
  fs::remove(root / "tarvilo" / "d.jpg.json");
  write_bytes(root / "tarvilo" / "g.jpg.json", R"({"rating":2})");
  write_bytes(root / "lenscradle" / "h.jpg.json", R"({"rating":2})");
  write_bytes(root / "lenscradle" / "e.jpg.json", R"({"rating":2})");
  write_bytes(root / "Trip: Kyoto" / "tarvilo" / "x.jpg.json", R"({"rating":2})");
  write_bytes(root / "later" / "tarvilo" / "z.jpg.json", R"({"rating":2})");
}

// At every instant a photo has its old record or its restored one: never
// neither, never anything else.
void expect_old_or_restored(const Records& now, const Records& old_state, const Records& restored, int step) {
  std::set<std::string> photos;
  for (const auto& [k, v] : old_state) photos.insert(k);
  for (const auto& [k, v] : restored) photos.insert(k);
  for (const std::string& photo : photos) {
    auto was = old_state.find(photo);
    auto will = restored.find(photo);
    auto is = now.find(photo);
    if (is == now.end()) {
      EXPECT_TRUE(was == old_state.end() || will == restored.end())
          << "step " << step << ": " << photo << " has neither its old nor its restored record";
      continue;
    }
    bool known = (was != old_state.end() && is->second == was->second) ||
                 (will != restored.end() && is->second == will->second);
    EXPECT_TRUE(known) << "step " << step << ": " << photo << " holds " << is->second;
  }
}

TEST(BackupKills, ARestoreKilledAtAnyStepLeavesEveryPhotoItsOldOrRestoredRecord) {
  Records old_state, restored;
  int steps = 0;
  for (int n = 1;; ++n) {
    ScratchDir dir;
    lay_out_backed_up(dir.path);
    auto made = make_backup(dir.path, true);
    ASSERT_TRUE(made) << made.error();
    restored = records_in(dir.path);
    edit_after_backup(dir.path);
    old_state = records_in(dir.path);
    Outcome outcome = run_killed_at(n, [&] { return restore_backup(dir.path, *made).has_value(); });
    ASSERT_NE(outcome, Outcome::Failed) << "step " << n;
    expect_old_or_restored(records_in(dir.path), old_state, restored, n);
    // Run again, the restore completes and the killed one's leftovers go.
    auto again = restore_backup(dir.path, *made);
    ASSERT_TRUE(again) << "step " << n << ": " << again.error();
    EXPECT_EQ(records_in(dir.path), restored) << "step " << n;
    EXPECT_EQ(hidden_names(dir.path), std::set<std::string>{}) << "step " << n;
    // A kill between a record's temporary getting its name and the rename
    // leaves that temporary: our exact pattern, removed by age when the
    // record is next written or its folder browsed.
    for (const std::string& name : hidden_names(dir / "tarvilo")) {
      EXPECT_TRUE(is_temporary_name(name, {}, "tmp")) << "step " << n << ": " << name;
    }
    if (outcome == Outcome::Finished) break;
    steps = n;
  }
  // Records were written, migrated and removed: many steps were tried.
  EXPECT_GT(steps, 10);
}

TEST(BackupKills, ABackupKilledAtAnyStepLeavesNoStagingFolderAfterTheNextOne) {
  for (int n = 1;; ++n) {
    ScratchDir dir;
    lay_out_backed_up(dir.path);
    write_bytes(dir / "lenscradle" / "old.jpg.json", "{}");
    Records before = records_in(dir.path);
    Outcome outcome = run_killed_at(n, [&] { return make_backup(dir.path, true).has_value(); });
    ASSERT_NE(outcome, Outcome::Failed) << "step " << n;
    EXPECT_EQ(records_in(dir.path), before) << "step " << n;
    auto next = make_backup(dir.path, true);
    ASSERT_TRUE(next) << "step " << n << ": " << next.error();
    EXPECT_EQ(hidden_names(dir.path), std::set<std::string>{}) << "step " << n;
    auto listed = list_backups(dir.path);
    ASSERT_TRUE(listed);
    for (const Json& b : *listed) EXPECT_TRUE(b["error"].is_null()) << "step " << n << ": " << b["error"];
    if (outcome == Outcome::Finished) break;
  }
}

// Which hidden staging folders the next backup removes: ours when their
// owner is gone or nothing changed in them for an hour, never a living
// owner's fresh one, never a name of another pattern.
TEST(BackupKills, StagingFoldersGoWhenTheirOwnerIsGone) {
  // A process that is alive until told, and one that has ended.
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  pid_t alive = ::fork();
  if (alive == 0) {
    char c;
    ::close(gate[1]);
    (void)::read(gate[0], &c, 1);
    ::_exit(0);
  }
  ::close(gate[0]);
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const std::string stamp = "20250314_091502";
  const std::string hex = "0123456789abcdef";
  auto ours = [&](pid_t pid) { return ".tarvilo.backup_" + stamp + "." + std::to_string(pid) + "-" + hex + ".staging"; };
  struct Case {
    std::string name;
    bool old;      // nothing changed in it for two hours
    bool removed;
  };
  const Case cases[] = {
      {ours(gone), false, true},
      {ours(alive), false, false},
      {ours(alive), true, true},
      {ours(::getpid()), true, false},
      {".tarvilo.backup_" + stamp + "." + hex + ".staging", false, false},  // earlier releases: by age
      {".tarvilo.backup_" + stamp + "." + hex + ".staging", true, true},
      {".tarvilo.backup_" + stamp + ".0-" + hex + ".staging", true, false},
      {".tarvilo.backup_" + stamp + "." + std::to_string(gone) + "-" + hex + ".notes", true, false},
      {".tarvilo.backup_" + stamp + ".staging", true, false},
      {".tarvilo.backup_photos." + std::to_string(gone) + "-" + hex + ".staging", true, false},
      {".lenscradle.backup_" + stamp + "." + hex + ".staging", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + (c.old ? " (old)" : ""));
    ScratchDir dir;
    write_bytes(dir / "tarvilo" / "a.jpg.json", "{}");
    write_bytes(dir / c.name / "data" / "tarvilo" / "a.jpg.json", "{}");
    if (c.old) testing::set_mtime(dir / c.name, std::time(nullptr) - 7200);
    ASSERT_TRUE(make_backup(dir.path, false));
    EXPECT_EQ(fs::exists(dir / c.name), !c.removed);
  }
  // A file or a link named like a staging folder is never ours to remove.
  ScratchDir dir;
  write_bytes(dir / "tarvilo" / "a.jpg.json", "{}");
  write_bytes(dir / ours(gone), "a file");
  write_bytes(dir / "target" / "keep.json", "{}");
  std::string link = ".tarvilo.backup_" + stamp + "." + std::to_string(gone) + "-fedcba9876543210.staging";
  fs::create_directory_symlink(dir / "target", dir / link);
  ASSERT_TRUE(make_backup(dir.path, false));
  EXPECT_EQ(read_bytes(dir / ours(gone)), "a file");
  EXPECT_TRUE(fs::is_symlink(dir / link));
  EXPECT_EQ(read_bytes(dir / "target" / "keep.json"), "{}");
  ::close(gate[1]);
  ::waitpid(alive, nullptr, 0);
}

}  // namespace
}  // namespace tarvilo
