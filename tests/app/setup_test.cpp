/*
 * Runs the start-up hook and the folder functions against folders of their own and checks what
 * they set, register and show. Each test creates a Start, writes a settings file if it needs one,
 * and passes its checks to run(). That forks a child, points the XDG variables into the scratch
 * folder and sends the first complaint back through a pipe. The assertion is made in the parent,
 * since a gtest failure recorded in the child would be lost with it.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/menu.h"
#include "app/setup.h"
#include "commands/states.h"
#include "browse/taken_at_cache.h"
#include "cache/cache_location.h"
#include "cache/cache_root.h"
#include "tests/support/fake_shell.h"
#include "tests/support/temp_dir.h"

namespace tarvilo {
namespace {

namespace fs = std::filesystem;

// The cache folder and the location record are set once per process, so each
// start runs in a child process of its own with its own XDG folders.
struct Start {
  testing::ScratchDir scratch{"tarvilo-setup-test-"};
  // Initialised from scratch, so it has to stay declared after it.
  fs::path root = scratch.path;
  fs::path config() const { return root / "config" / "dev.local.lenscradle"; }
  fs::path default_cache() const { return root / "cache" / "dev.local.lenscradle" / "lenscradle-cache"; }
  // Call this before run(). The folder is created first because a file stream does not create it,
  // and the temporary stream is closed, and so flushed, at the end of its statement.
  void write_settings(const std::string& text) const {
    fs::create_directories(config());
    std::ofstream(config() / "cache-location.json") << text;
  }

  // Runs check in a child with the folders set; "" from it means success.
  // Answers the child's complaint, or "".
  template <class F>
  std::string run(F check) const {
    int pipefd[2];
    if (::pipe(pipefd) != 0) return "pipe failed";
    pid_t pid = ::fork();
    // The child leaves through _exit, so neither exit handlers nor the destructors of its copy of
    // the test's objects run there.
    if (pid == 0) {
      ::close(pipefd[0]);
      ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
      ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
      ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
      std::string complaint;
      // An exception escaping from here would unwind into the child's copy of gtest, which could
      // then carry on with the remaining tests.
      try {
        complaint = check();
      } catch (const std::exception& e) {
        complaint = std::string("exception: ") + e.what();
      }
      (void)!::write(pipefd[1], complaint.data(), complaint.size());
      ::_exit(complaint.empty() ? 0 : 1);
    }
    ::close(pipefd[1]);
    // The parent's write end is closed by now, otherwise read() would not see the end of the data.
    // Reading comes before waitpid because a child with a complaint larger than the pipe's buffer
    // blocks until someone reads it.
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal is reported as a crash, whatever text it managed to send.
    if (!WIFEXITED(status)) return "child crashed";
    // Catches a failing exit status without any text, for instance when the code under test ends
    // the process itself.
    if (WEXITSTATUS(status) != 0 && out.empty()) return "child failed";
    return out;
  }
};

// Returns from the enclosing lambda, which therefore has to return std::string. The message is
// evaluated only when the condition fails, so it may call error() on a result that is expected to
// succeed.
#define CHECK_OR_SAY(cond, what)        \
  do {                                  \
    if (!(cond)) return std::string(what); \
  } while (0)

TEST(SetupHook, FreshStartUsesDefaultsAndRegistersEveryState) {
  Start start;
  EXPECT_EQ(start.run([&]() -> std::string {
    testing::FakeShell shell;
    Dispatcher d;
    auto s = run_setup_hook(d, shell);
    CHECK_OR_SAY(s, "set-up failed: " + s.error());
    CHECK_OR_SAY(cache_root() == start.default_cache(), "cache root " + cache_root().string());
    CHECK_OR_SAY(!fs::exists(start.config() / "cache-location.json"), "settings written");
    CHECK_OR_SAY(shell.messages.empty(), "a notice was shown");
    // The six top-level entries are the application menu, edit, view, settings, window and help.
    CHECK_OR_SAY(shell.set_menu_calls == 1 && shell.menu.size() == 6, "menu not installed");
    CHECK_OR_SAY(d.states.has<AppMenu>(), "no AppMenu");
    CHECK_OR_SAY((*d.states.get<AppMenu>().handles.lock())->size() == 25, "AppMenu handles");
    auto limits = d.states.get<CacheConfig>().limits.lock();
    CHECK_OR_SAY((*limits)->max_size_mb == 2048 && (*limits)->max_age_days == 30, "cache limits");
    CHECK_OR_SAY((*d.states.get<SimilarityJobs>().jobs.lock())->empty(), "similarity jobs");
    CHECK_OR_SAY(d.states.get<SimilarityJobs>().next_id.load() == 0, "similarity counter");
    CHECK_OR_SAY((*d.states.get<ScanJobs>().jobs.lock())->empty(), "scan jobs");
    // The stars unwrap the lock's result and its guard; the negation then asks that the cancel
    // value itself is unset.
    CHECK_OR_SAY(!**d.states.get<AiModelDownload>().cancel.lock(), "model download");
    CHECK_OR_SAY(d.states.has<TakenAtCache>(), "no capture-time cache");
    CHECK_OR_SAY((*d.states.get<TakenAtCache>().entries->lock())->empty(), "capture-time cache not empty");
    CHECK_OR_SAY(models_folder() == start.root / "data" / "dev.local.lenscradle" / "models", "models folder");
    CHECK_OR_SAY(nikon_sdk_folder() && nikon_sdk_folder()->filename() == "nikon-sdk", "nikon folder");
    auto location = cache_location_state();
    // Has to precede the next check, which dereferences the pointer.
    CHECK_OR_SAY(location != nullptr, "location state not published");
    CHECK_OR_SAY((*location->lock())->current_dir == start.default_cache(), "location current");

    // A second set-up in the same process fails: both values are set once.
    testing::FakeShell again;
    auto second = run_setup_hook(d, again);
    CHECK_OR_SAY(!second && second.error() == "キャッシュ保存先は初期化済みです", "second set-up");
    return "";
  }), "");
}

TEST(SetupHook, RegisteredStatesKeepTheirValues) {
  Start start;
  EXPECT_EQ(start.run([&]() -> std::string {
    testing::FakeShell shell;
    Dispatcher d;
    auto mine = std::make_shared<CacheConfig>();
    (*mine->limits.lock())->max_size_mb = 7;
    // Registered before the hook runs. Comparing addresses afterwards proves that the hook kept
    // this very object and did not put one with default limits in its place.
    d.states.manage(mine);
    CHECK_OR_SAY(run_setup_hook(d, shell), "set-up failed");
    CHECK_OR_SAY(&d.states.get<CacheConfig>() == mine.get(), "state replaced");
    return "";
  }), "");
}

TEST(SetupHook, FailedMoveShowsNoticeAndStartsWithOldFolder) {
  Start start;
  // Neither folder is created, so the old one looks like a drive that is not connected and the
  // pending move cannot find its source.
  const fs::path old_dir = start.root / "unplugged" / "lenscradle-cache";
  const fs::path new_dir = start.root / "new" / "lenscradle-cache";
  // The JSON is put together by hand without escaping, so the scratch path must not contain quotes
  // or backslashes.
  start.write_settings("{\"directory\": \"" + old_dir.string() + "\", \"pending\": \"" + new_dir.string() + "\"}");
  EXPECT_EQ(start.run([&]() -> std::string {
    testing::FakeShell shell;
    Dispatcher d;
    // A failed move does not fail the set-up: the start goes on with the old folder, even though
    // it is missing, and the user gets one notice.
    CHECK_OR_SAY(run_setup_hook(d, shell), "set-up failed");
    CHECK_OR_SAY(cache_root() == old_dir, "cache root " + cache_root().string());
    CHECK_OR_SAY(shell.messages.size() == 1, "no notice");
    CHECK_OR_SAY(shell.messages[0].title == "Tarvilo — キャッシュ保存先", "notice title");
    CHECK_OR_SAY(shell.messages[0].text == "キャッシュの移動に失敗しました。元の保存先を使用します。\n"
                                           "移動元のキャッシュ保存先を確認できません。ドライブの接続を確認してください: " +
                                               old_dir.string(),
                 "notice text " + shell.messages[0].text);
    // The wanted folder remains recorded as pending after the failure.
    CHECK_OR_SAY((*cache_location_state()->lock())->pending_dir == new_dir, "pending kept");
    return "";
  }), "");
}

TEST(SetupHook, BadSettingsStopTheStartBeforeTheMenu) {
  // The first two texts are valid JSON whose path is relative or empty. The last two cannot be
  // parsed: an empty file, and a complete object followed by stray text.
  struct Case {
    const char* settings;
    const char* error_prefix;
  } cases[] = {
      {"{\"directory\": \"relative/cache\"}", "キャッシュ保存先には絶対パスが必要です"},
      {"{\"pending\": \"\"}", "キャッシュ保存先には絶対パスが必要です"},
      {"", "キャッシュ設定を読み込めません: "},
      {"{\"directory\": null} x", "キャッシュ設定を読み込めません: "},
  };
  for (const auto& c : cases) {
    // A new scratch folder for each case keeps one case's settings away from the next.
    Start start;
    start.write_settings(c.settings);
    EXPECT_EQ(start.run([&]() -> std::string {
      testing::FakeShell shell;
      Dispatcher d;
      auto s = run_setup_hook(d, shell);
      CHECK_OR_SAY(!s, "set-up succeeded");
      // rfind with position 0 is a starts-with test; what follows the prefix is left open.
      CHECK_OR_SAY(s.error().rfind(c.error_prefix, 0) == 0, "error " + s.error());
      // The shell shows the failure's own text when the start ends; the hook
      // adds no dialog of its own that could cover it.
      CHECK_OR_SAY(shell.messages.empty(), "the hook showed a dialog");
      CHECK_OR_SAY(shell.set_menu_calls == 0, "menu built");
      // The settings must be judged before anything is registered or set, so a refused start
      // leaves no state, menu or cache root behind.
      CHECK_OR_SAY(!d.states.has<CacheConfig>() && !d.states.has<AppMenu>(), "states registered");
      CHECK_OR_SAY(!cache_root_is_set(), "cache root set");
      return "";
    }), "") << c.settings;
  }
}

TEST(AppFolders, FollowTheXdgVariablesAndIgnoreRelativeOnes) {
  Start start;
  EXPECT_EQ(start.run([&]() -> std::string {
    CHECK_OR_SAY(*app_config_dir() == start.root / "config" / "dev.local.lenscradle", "config");
    CHECK_OR_SAY(*app_data_dir() == start.root / "data" / "dev.local.lenscradle", "data");
    CHECK_OR_SAY(*app_cache_dir() == start.root / "cache" / "dev.local.lenscradle", "cache");
    ::setenv("XDG_CACHE_HOME", "relative", 1);
    ::setenv("HOME", start.root.c_str(), 1);
    // The relative XDG_CACHE_HOME is passed over in favour of .cache below HOME. HOME was pointed
    // at the scratch folder so that the expected path does not depend on the user's own home.
    CHECK_OR_SAY(default_cache_dir() == start.root / ".cache" / "dev.local.lenscradle" / "lenscradle-cache",
                 "default cache " + default_cache_dir().string());
    return "";
  }), "");
}

}  // namespace
}  // namespace tarvilo
