/*
 * Drives the cache commands and the choice of cache folder against real files in scratch folders.
 * Commands go by name through dispatch_command, and call() returns what their reply delivered,
 * while the location functions are called directly. The cache folder and location state belong to
 * the whole process, so the fixture empties the one and resets the other before each test. An
 * update preparation is shared in the same way, and the fixture's destructor ends it. Choosing a
 * folder only records a pending move, so the location tests check the recorded state and not moved
 * files.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "commands/command_table.h"
#include "commands/update_guard.h"
#include "cache/cache_commands.h"
#include "cache/cache_location.h"
#include "cache/cache_root.h"
#include "cache/prune.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/fake_shell.h"
#include "tests/support/unprivileged.h"

namespace tarvilo {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::ScratchDir;
using testing::write_bytes;

// The cache folder and the location record are set once per process: this
// binary sets them once, to folders of its own, before any test runs.
struct CacheFolderEnvironment : ::testing::Environment {
  ScratchDir scratch;
  void SetUp() override {
    ::setenv("XDG_CACHE_HOME", (scratch / "xdg-cache").c_str(), 1);
    CacheLocationState state;
    state.settings_file = scratch / "config" / "cache-location.json";
    // Must come after XDG_CACHE_HOME is set, so that the default folder lies in the scratch
    // folder. The fixture deletes the cache root before each test, and that must not be the user's
    // real cache.
    state.default_dir = default_cache_dir();
    state.current_dir = state.default_dir;
    ASSERT_TRUE(publish_cache_location(state));
  }
};
// GoogleTest owns the environment and deletes it, so this pointer is only for reading the scratch
// path. Registration happens during static initialization, but SetUp runs later, before the first
// test.
CacheFolderEnvironment* g_env =
    static_cast<CacheFolderEnvironment*>(::testing::AddGlobalTestEnvironment(new CacheFolderEnvironment));

constexpr const char* kPreparing = "更新準備中のため操作できません";

struct CacheCommandsTest : ::testing::Test {
  testing::FakeShell shell;
  Dispatcher d;
  // Shared with the dispatcher's states, so a test can reach the same limits the commands use and
  // break their lock.
  std::shared_ptr<CacheConfig> config = std::make_shared<CacheConfig>();
  fs::path root = cache_root();
  fs::path settings_file = g_env->scratch / "config" / "cache-location.json";

  CacheCommandsTest() {
    d.shell = &shell;
    d.states.manage(config);
    register_cache_commands(d.table);
    fs::remove_all(root);
    fs::remove(settings_file);
    // Ignoring poison lets the reset work even if an earlier test left this lock broken.
    auto state = cache_location_state()->lock_ignoring_poison();
    state->current_dir = state->default_dir;
    state->pending_dir.reset();
  }
  ~CacheCommandsTest() override {
    reset_preparation();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // Works only for commands that answer before dispatch_command returns, because the reply writes
  // into a local variable. A command without an answer by then shows up as "no answer in place".
  Result<Json> call(std::string_view name, Json args = Json::object()) {
    std::optional<Result<Json>> got;
    Request r{name, std::move(args), "main", Reply([&](Result<Json> a) { got = std::move(a); })};
    EXPECT_TRUE(dispatch_command(d, r));
    return got ? *got : fail("no answer in place");
  }
  void prepare() {
    ASSERT_TRUE(try_begin_preparation(*update_state(), shell, "main"));
  }
};

TEST_F(CacheCommandsTest, ConfigStartsAtDefaultsAndKeepsStoredNames) {
  EXPECT_EQ(call("get_cache_config")->dump(), R"({"max_size_mb":2048,"max_age_days":30})");
  EXPECT_TRUE(call("set_cache_config", {{"maxSizeMb", 0}, {"maxAgeDays", 0}})->is_null());
  EXPECT_EQ(call("get_cache_config")->dump(), R"({"max_size_mb":0,"max_age_days":0})");
  // Setting the limits also updates the process-wide settings. The stars unwrap the lock result,
  // the guard and then the optional, which must hold a value by now. A limit of 0 is stored as 0
  // and not replaced by the default.
  auto current = current_cache_settings().lock();
  ASSERT_TRUE(**current);
  EXPECT_EQ((**current)->max_size_mb, 0u);
}

TEST_F(CacheCommandsTest, BadLimitsAreRefusedBeforeAnythingChanges) {
  // A fraction, a negative number, a string and a missing key: each error must name maxSizeMb, the
  // argument at fault.
  for (Json args : {Json{{"maxSizeMb", 1.5}, {"maxAgeDays", 1}}, Json{{"maxSizeMb", -1}, {"maxAgeDays", 1}},
                    Json{{"maxSizeMb", "5"}, {"maxAgeDays", 1}}, Json{{"maxAgeDays", 1}}}) {
    auto r = call("set_cache_config", args);
    ASSERT_FALSE(r) << args.dump();
    EXPECT_NE(r.error().find("maxSizeMb"), std::string::npos) << r.error();
  }
  EXPECT_EQ(call("get_cache_config")->dump(), R"({"max_size_mb":2048,"max_age_days":30})");
}

TEST_F(CacheCommandsTest, LoweringTheSizeLimitPrunesOldestAtOnce) {
  // Three files of 1 MiB, aged about 100, 99 and 98 seconds, against a limit of 1. Removing t0 and
  // t1 leaves 1048576 bytes, which just fits, so a megabyte here means 2^20 bytes. An age limit of
  // 0 switches that rule off, or t2 would go too.
  const std::string mib(1'048'576, 'x');
  for (int i = 0; i < 3; ++i) {
    write_bytes(root / ("t" + std::to_string(i) + ".png"), mib);
    testing::set_mtime(root / ("t" + std::to_string(i) + ".png"), time(nullptr) - 100 + i, 0);
  }
  ASSERT_TRUE(call("set_cache_config", {{"maxSizeMb", 1}, {"maxAgeDays", 0}}));
  EXPECT_FALSE(fs::exists(root / "t0.png"));
  EXPECT_FALSE(fs::exists(root / "t1.png"));
  EXPECT_TRUE(fs::exists(root / "t2.png"));
}

TEST_F(CacheCommandsTest, StatsCountEveryRegularFile) {
  EXPECT_EQ(call("get_cache_stats")->dump(), R"({"sizeBytes":0,"fileCount":0})");  // no folder yet
  write_bytes(root / "a.png", std::string(10, 'a'));
  write_bytes(root / "b.tmp", std::string(5, 'b'));
  fs::create_directories(root / "sub");
  fs::create_symlink(root / "a.png", root / "link.png");
  // 10 + 5 bytes: the .tmp file counts, while the folder and the link do not. Following the link
  // would count a.png twice.
  EXPECT_EQ(call("get_cache_stats")->dump(), R"({"sizeBytes":15,"fileCount":2})");
}

TEST_F(CacheCommandsTest, ClearDeletesRegularFilesOnly) {
  write_bytes(root / "a.png", "a");
  write_bytes(root / "x.json.tmp", "x");
  write_bytes(root / "sub" / "kept.png", "k");
  fs::create_symlink(root / "sub" / "kept.png", root / "link.png");
  EXPECT_TRUE(call("clear_cache")->is_null());
  // The total is zero although sub/kept.png is still there, since neither clearing nor counting
  // goes into subfolders.
  EXPECT_EQ(call("get_cache_stats")->dump(), R"({"sizeBytes":0,"fileCount":0})");
  EXPECT_TRUE(fs::exists(root / "sub" / "kept.png"));
  EXPECT_TRUE(fs::is_symlink(root / "link.png"));
}

TEST_F(CacheCommandsTest, GuardedCommandsAreRefusedDuringPreparation) {
  write_bytes(root / "a.png", "a");
  prepare();
  EXPECT_EQ(call("clear_cache").error(), kPreparing);
  EXPECT_EQ(call("set_cache_config", {{"maxSizeMb", 0}, {"maxAgeDays", 0}}).error(), kPreparing);
  // Called directly and not through the dispatcher, yet still refused, so the guard belongs to the
  // function itself. The stats and config reads below stay available during a preparation.
  EXPECT_EQ(set_cache_location(std::nullopt).error(), kPreparing);
  EXPECT_TRUE(fs::exists(root / "a.png"));
  EXPECT_EQ(call("get_cache_stats")->dump(), R"({"sizeBytes":1,"fileCount":1})");
  EXPECT_EQ(call("get_cache_config")->dump(), R"({"max_size_mb":2048,"max_age_days":30})");
}

TEST_F(CacheCommandsTest, GuardIsReleasedWhenTheCommandFails) {
  // With its lock poisoned, the command fails only after it has passed the guard. An early return
  // that kept the guard would leave an operation counted as running and block the next
  // preparation.
  config->limits.lock_ignoring_poison().poison();
  EXPECT_EQ(call("set_cache_config", {{"maxSizeMb", 1}, {"maxAgeDays", 1}}).error(),
            "poisoned lock: another task failed inside");
  EXPECT_EQ(call("get_cache_config").error(), "poisoned lock: another task failed inside");
  EXPECT_EQ(set_cache_location("relative").error(), "保存先には既存フォルダの絶対パスを指定してください");
  // Nothing is left in flight: a preparation can begin.
  EXPECT_TRUE(try_begin_preparation(*update_state(), shell, "main"));
}

TEST_F(CacheCommandsTest, BrokenCurrentSettingsKeepNewLimitsWithoutPruning) {
  // 2,000,000 bytes exceed the new limit of 1,048,576, so this file would be deleted if pruning
  // ran.
  write_bytes(root / "old.png", std::string(2'000'000, 'o'));
  {
    // Break the lock the way a crashed task would.
    try {
      // The exception leaves the block while g is held, and releasing a guard during unwinding is
      // what poisons the lock.
      auto g = current_cache_settings().lock();
      throw std::runtime_error("crash");
    } catch (const std::runtime_error&) {
    }
  }
  EXPECT_EQ(call("set_cache_config", {{"maxSizeMb", 1}, {"maxAgeDays", 0}}).error(),
            "poisoned lock: another task failed inside");
  EXPECT_TRUE(fs::exists(root / "old.png"));
  // The command reported an error, yet the new limits stay: they are stored before the step that
  // fails.
  EXPECT_EQ(call("get_cache_config")->dump(), R"({"max_size_mb":1,"max_age_days":0})");
  EXPECT_EQ(current_cache_limits_or_default().max_size_mb, 2048u);  // renders fall back to the defaults
}

struct LocationCommandsTest : CacheCommandsTest {
  ScratchDir chosen;
  // The cache gets a folder of its own inside the one chosen, so the user's other files there are
  // never mixed with it.
  fs::path dest = chosen / "lenscradle-cache";
  Json status(const fs::path& current, const std::optional<fs::path>& pending) {
    return Json{{"currentDirectory", current.string()},
                {"defaultDirectory", default_cache_dir().string()},
                {"pendingDirectory", pending ? Json(pending->string()) : Json(nullptr)}};
  }
};

TEST_F(LocationCommandsTest, RecordsAPendingMoveAndAnswersTheStatus) {
  write_bytes(root / "thumb-1.png", "same");
  write_bytes(dest / "thumb-1.png", "same");  // an exact copy is no obstacle
  // The trailing slash must not show up in the recorded path, which is compared with dest as text.
  auto r = set_cache_location(chosen.path.string() + "/");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, status(root, dest));
  EXPECT_EQ(get_cache_location().value(), *r);
  // A null directory means that the cache is still in the default folder.
  EXPECT_EQ(Json::parse(read_bytes(settings_file)), (Json{{"directory", nullptr}, {"pending", dest.string()}}));
  EXPECT_EQ(read_bytes(root / "thumb-1.png"), "same");  // nothing moves now
  EXPECT_FALSE(fs::exists(dest / (".tarvilo-write-check-" + std::to_string(getpid()) + ".tmp")));
}

TEST_F(LocationCommandsTest, ChoosingTheFolderHoldingTheCurrentCacheCancelsTheMove) {
  ASSERT_TRUE(set_cache_location(chosen.path.string()));
  // Adding the cache's own folder name to this parent gives the current cache again, so there is
  // nothing to move and the pending entry is dropped.
  auto r = set_cache_location(root.parent_path().string());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, status(root, std::nullopt));
  EXPECT_EQ(Json::parse(read_bytes(settings_file)), (Json{{"directory", nullptr}, {"pending", nullptr}}));
}

TEST_F(LocationCommandsTest, Refusals) {
  fs::create_directories(root);
  write_bytes(chosen / "plain-file", "f");
  struct Case {
    const char* what;
    // These are functions, not values, because the loop wipes the folders first and only then lets
    // each case create its files.
    std::function<void()> arrange;
    std::function<std::optional<std::string>()> directory;
    std::function<std::string()> answer;
  } cases[] = {
      {"relative", [] {}, [] { return std::string("relative/dir"); },
       [] { return std::string("保存先には既存フォルダの絶対パスを指定してください"); }},
      {"empty", [] {}, [] { return std::string(""); },
       [] { return std::string("保存先には既存フォルダの絶対パスを指定してください"); }},
      {"a file", [] {}, [&] { return (chosen / "plain-file").string(); },
       [] { return std::string("保存先には既存フォルダの絶対パスを指定してください"); }},
      // The text up to the NUL names an existing folder; the whole text does not.
      {"a NUL byte", [] {}, [&] { return chosen.path.string() + std::string("\0x", 2); },
       [] { return std::string("保存先には既存フォルダの絶対パスを指定してください"); }},
      {"the current cache folder itself", [] {}, [&] { return root.string(); },
       [] { return std::string("移動元と移動先が重なるフォルダは指定できません"); }},
      {"destination is a file", [&] { write_bytes(dest, "x"); }, [&] { return chosen.path.string(); },
       [] { return std::string("保存先の専用フォルダが通常のフォルダではありません"); }},
      {"destination holds other bytes",
       [&] {
         // The same file name with different bytes on each side: moving would have to overwrite
         // one of them, so the folder is refused and the file is named.
         write_bytes(root / "thumb-1.png", "mine");
         write_bytes(dest / "thumb-1.png", "theirs");
       },
       [&] { return chosen.path.string(); },
       [&] {
         return "保存先に異なるファイルがあります。空の保存先を選択してください: " + (dest / "thumb-1.png").string();
       }},
      {"current cache holds a subfolder", [&] { fs::create_directories(root / "sub"); },
       [&] { return chosen.path.string(); },
       [] { return std::string("キャッシュ内に通常のファイル以外があるため移動できません"); }},
      // A leftover of this process id that passes the copy check (the current
      // cache holds the same file) still fails the exclusive create.
      {"leftover write check",
       [&] {
         std::string name = ".tarvilo-write-check-" + std::to_string(getpid()) + ".tmp";
         write_bytes(root / name, "");
         write_bytes(dest / name, "");
       },
       [&] { return chosen.path.string(); },
       [] { return std::string("保存先へ書き込めません: File exists (os error 17)"); }},
      {"leftover write check alone in the destination",
       [&] { write_bytes(dest / (".tarvilo-write-check-" + std::to_string(getpid()) + ".tmp"), ""); },
       [&] { return chosen.path.string(); },
       [] { return std::string("保存先に異なるファイルがあります。空の保存先を選択してください: "); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root);
    fs::create_directories(root);
    fs::remove_all(dest);
    c.arrange();
    auto r = set_cache_location(c.directory());
    ASSERT_FALSE(r);
    // Only the beginning is compared, since the last case leaves out the path that ends its
    // message.
    EXPECT_TRUE(r.error().starts_with(c.answer())) << r.error();
    // A refusal records nothing, either on disk or in memory, so the location state needs no reset
    // between cases.
    EXPECT_FALSE(fs::exists(settings_file));
    EXPECT_FALSE((*cache_location_state()->lock())->pending_dir);
  }
}

TEST_F(LocationCommandsTest, NullWhileElsewhereMakesTheDefaultPending) {
  const fs::path elsewhere = chosen / "current" / "lenscradle-cache";
  fs::create_directories(elsewhere);
  (*cache_location_state()->lock())->current_dir = elsewhere;
  auto r = set_cache_location(std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, status(elsewhere, default_cache_dir()));
  // The directory names where the cache is now, not where it is going, so the files can still be
  // found until the move takes place.
  EXPECT_EQ(Json::parse(read_bytes(settings_file)),
            (Json{{"directory", elsewhere.string()}, {"pending", default_cache_dir().string()}}));
}

TEST_F(LocationCommandsTest, UnwritableDestinationIsRefused) {
  RUN_UNPRIVILEGED_WHEN_ROOT();  // root writes into read-only folders
  fs::create_directories(dest);
  // The folder can still be listed and entered, so the earlier checks pass and only creating the
  // check file fails, with error 13.
  fs::permissions(dest, fs::perms::owner_read | fs::perms::owner_exec);
  auto r = set_cache_location(chosen.path.string());
  // Restored before the assertions, because a failed ASSERT returns at once and the scratch folder
  // must still be removable.
  fs::permissions(dest, fs::perms::owner_all);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "保存先へ書き込めません: Permission denied (os error 13)");
}

}  // namespace
}  // namespace tarvilo
