// The folder commands through the real dispatcher, with a fake shell that
// records channel messages and can hold a scan at its first report.
#include "browse/commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <new>
#include <stdexcept>
#include <future>
#include <mutex>
#include <set>

#include "tests/support/fake_shell.h"
#include "commands/states.h"
#include "app/window_events.h"
#include "browse/browse.h"
#include "browse/taken_at_cache.h"
#include "photo_tree.h"

namespace tarvilo::browse {
namespace {

// Holds a task inside channel_send of a chosen channel until released, so a
// test can act while a browse is provably between two check points.
class GateShell : public testing::FakeShell {
 public:
  // Call this before starting the browse; a message sent earlier passes without stopping.
  void hold(uint64_t channel) {
    std::lock_guard lock(m_);
    held_.insert(channel);
  }
  // Later sends on the channel pass freely too, since the id is no longer held.
  void release(uint64_t channel) {
    std::lock_guard lock(m_);
    held_.erase(channel);
    cv_.notify_all();
  }
  // Waits until a task is held in a send on the channel.
  bool wait_arrived(uint64_t channel) {
    // Arrivals are never cleared, so a second wait on the same channel would return at once. The
    // long limit turns a hang into a failed assertion.
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(300), [&] { return arrived_.count(channel) != 0; });
  }
  // A shell that fails every send (the page's channel is broken).
  std::atomic<bool> failing_sends{false};
  // The message is recorded before the task blocks, so a held report already shows in messages().
  // Waiting gives up the mutex, which lets the test call hold and release meanwhile. A failing
  // send throws before anything is recorded.
  void channel_send(const std::string& window, uint64_t id, const Json& message) override {
    if (failing_sends) throw std::runtime_error("channel is gone");
    FakeShell::channel_send(window, id, message);
    std::unique_lock lock(m_);
    if (!held_.count(id)) return;
    arrived_.insert(id);
    cv_.notify_all();
    cv_.wait(lock, [&] { return !held_.count(id); });
  }
  // Takes no lock of its own, so call it when the browses that send are held or finished.
  std::vector<Json> messages(uint64_t id) {
    std::vector<Json> out;
    for (auto& m : channel_messages) {
      if (m.channel_id == id) out.push_back(m.message);
    }
    return out;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::set<uint64_t> held_, arrived_;
};

struct CommandsTest : ::testing::Test {
  GateShell shell;
  Dispatcher d;
  testing::TempDir dir;
  // The cache lies beside the folders that the tests list, not inside them, so writing it cannot
  // change a listing or its fingerprint.
  std::shared_ptr<TakenAtCache> cache = read_taken_at_cache(dir.path() / "app-cache" / kTakenAtCacheFileName);

  CommandsTest() {
    d.shell = &shell;
    d.states.manage(std::make_shared<ScanJobs>());
    manage_taken_at_cache(d.states, cache);
    register_browse_commands(d.table);
  }

  // A browse can answer after this function has returned, so the reply shares ownership of the
  // promise instead of referring to a local.
  std::future<Result<Json>> start(std::string_view name, Json args, std::string window = "main") {
    auto promise = std::make_shared<std::promise<Result<Json>>>();
    auto future = promise->get_future();
    Request r{name, std::move(args), std::move(window), Reply([promise](Result<Json> v) { promise->set_value(std::move(v)); })};
    EXPECT_TRUE(dispatch_command(d, r));
    return future;
  }
  // Blocks the test's own thread. A browse that the shell holds must go through start instead,
  // since only this thread could release it.
  Result<Json> call(std::string_view name, Json args, std::string window = "main") {
    auto f = start(name, std::move(args), std::move(window));
    if (f.wait_for(std::chrono::seconds(300)) != std::future_status::ready) return fail("timed out");
    return f.get();
  }
  // Channel 1 takes the progress and channel 2 the early listing. Browses that overlap need
  // different ids, or their messages and holds could not be told apart.
  static Json browse_args(const std::string& path, const char* key = "fileName", const char* direction = "asc",
                          bool initial = false, uint64_t progress = 1, uint64_t initial_channel = 2) {
    return Json{{"path", path},
                {"sortKey", key},
                {"sortDirection", direction},
                {"includeSubfolders", false},
                {"onProgress", {{"__channel__", progress}}},
                {"onInitial", {{"__channel__", initial_channel}}},
                {"initialDisplay", initial}};
  }
  // A running browse has one entry under its window's label, so zero means that all have cleaned
  // up.
  size_t scan_entries() { return (*d.states.get<ScanJobs>().jobs.lock())->size(); }
};

// An unknown total has to be present as null; a missing key would not compare equal.
Json progress(const char* stage, uint64_t completed, std::optional<uint64_t> total) {
  return Json{{"stage", stage}, {"completed", completed}, {"total", total ? Json(*total) : Json(nullptr)}};
}

TEST_F(CommandsTest, EmptyFolderReportsEachStageOnce) {
  std::filesystem::create_directory(dir.path() / "empty");
  for (const char* key : {"fileName", "modifiedAt", "takenAt"}) {
    // The rounds use the same channel ids, so without this the reports of the earlier keys would
    // pile up.
    shell.channel_messages.clear();
    auto r = call("browse_directory", browse_args(dir / "empty", key));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["images"], Json::array());
    EXPECT_EQ((*r)["subdirs"], Json::array());
    // The same value for all three keys: the sort order has no part in the fingerprint.
    EXPECT_EQ((*r)["fingerprint"], "76be999e3e25b2a0");
    const char* stage = std::string(key) == "takenAt" ? "takenAt" : "metadata";
    // The walk and the sort have no known total and send null. The stage for each image knows its
    // total, so with no images its opening report reads 0 of 0 and no closing one follows.
    const std::vector<Json> want{progress("scan", 0, std::nullopt), progress(stage, 0, 0), progress("sort", 0, std::nullopt)};
    EXPECT_EQ(shell.messages(1), want) << key;
    EXPECT_TRUE(shell.messages(2).empty());
  }
  EXPECT_EQ(scan_entries(), 0u);  // a finished browse leaves no entry
}

TEST_F(CommandsTest, TreeReportsInOrderAndSendsTheEarlyListing) {
  const std::string root = dir / "root";
  testing::make_photo_tree(root);
  auto r = call("browse_directory", browse_args(root, "takenAt", "desc", true));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["images"], Json(testing::under(root, {"IMG_0001.NEF", "z.JPEG", "IMG_0002.CR3", "link.jpg",
                                                       "a.b.NEF", "IMG_0002.HEIC"})));
  const auto reports = shell.messages(1);
  ASSERT_GE(reports.size(), 4u);
  EXPECT_EQ(reports.front(), progress("scan", 0, std::nullopt));
  EXPECT_EQ(reports.back(), progress("sort", 0, std::nullopt));
  EXPECT_EQ(reports[reports.size() - 2], progress("takenAt", 6, 6));  // the last image always reports
  // At most one walk report for a single folder, carrying all its entries.
  size_t i = 1;
  // The walk report may be missing, so the first takenAt report is at index 1 or 2 and the checks
  // count from there.
  if (reports[i]["stage"] == "scan") ++i;
  EXPECT_EQ(reports[i], progress("takenAt", 0, 6));
  // The number of reports in between is left open; they only have to stay in the stage and never
  // go down. The bound leaves out the last report, the sort, whose count of 0 would break that
  // rule.
  for (size_t k = i + 1; k + 1 < reports.size(); ++k) {
    EXPECT_EQ(reports[k]["stage"], "takenAt");
    EXPECT_GE(reports[k]["completed"].get<uint64_t>(), reports[k - 1]["completed"].get<uint64_t>());
  }
  const auto early = shell.messages(2);
  ASSERT_EQ(early.size(), 1u);
  // The early listing runs by name, ascending, though the request asked for capture time
  // descending. Capitals come first, so IMG_0001.NEF precedes a.b.NEF.
  EXPECT_EQ(early[0]["images"], Json(testing::under(root, {"IMG_0001.NEF", "IMG_0002.CR3", "IMG_0002.HEIC",
                                                          "a.b.NEF", "link.jpg", "z.JPEG"})));
  // Only the order of the images may differ between the early listing and the answer, so the page
  // can use the same fingerprint with both.
  for (const char* key : {"dir", "parent", "subdirs", "fingerprint"}) EXPECT_EQ(early[0][key], (*r)[key]) << key;
}

TEST_F(CommandsTest, NoEarlyListingUnlessAskedWithCaptureTimeOrder) {
  const std::string root = dir / "root";
  testing::make_photo_tree(root);
  // The early listing needs both the takenAt key and initialDisplay; each row lacks one of them.
  for (auto [key, initial] : {std::pair{"fileName", true}, {"modifiedAt", true}, {"takenAt", false}}) {
    ASSERT_TRUE(call("browse_directory", browse_args(root, key, "asc", initial)));
    EXPECT_TRUE(shell.messages(2).empty()) << key;
  }
  // fileName still runs the per-image stage over every image.
  shell.channel_messages.clear();
  ASSERT_TRUE(call("browse_directory", browse_args(root, "fileName")));
  const auto reports = shell.messages(1);
  // The sort report comes last, so the closing report of the stage is the one before it.
  EXPECT_EQ(reports[reports.size() - 2], progress("metadata", 6, 6));
}

TEST_F(CommandsTest, ReportsThatCannotBeSentAreDroppedAndTheBrowseGoesOn) {
  const std::string root = dir / "root";
  testing::make_photo_tree(root);
  // Every send now throws inside the browse, for the early listing as well as for progress. The
  // answer must still be complete and the scan entry must still go.
  shell.failing_sends = true;
  auto r = call("browse_directory", browse_args(root, "takenAt", "asc", true));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["images"].size(), 6u);
  EXPECT_EQ(scan_entries(), 0u);
}

// An error that the work returns passes through word for word. Anything thrown, even an int,
// becomes one fixed text, so wording such as vector::_M_realloc_insert never reaches the page.
TEST(ListingOrFailure, AFailureOfTheWorkItselfAnswersTheNoListingText) {
  struct Case {
    const char* what;
    std::function<Result<DirectoryListing>()> work;
    Result<std::string> want;  // the listing's dir, or the error text
  } cases[] = {
      {"listing", [] {
         DirectoryListing l;
         l.dir = "/p";
         return Result<DirectoryListing>(std::move(l));
       }, std::string("/p")},
      {"own error", [] { return Result<DirectoryListing>(fail("not a directory: /p")); }, fail("not a directory: /p")},
      {"exception", []() -> Result<DirectoryListing> { throw std::runtime_error("vector::_M_realloc_insert"); },
       fail("画像一覧を取得できませんでした")},
      {"bad_alloc", []() -> Result<DirectoryListing> { throw std::bad_alloc(); }, fail("画像一覧を取得できませんでした")},
      {"anything thrown", []() -> Result<DirectoryListing> { throw 42; }, fail("画像一覧を取得できませんでした")},
  };
  for (const Case& c : cases) {
    auto got = listing_or_failure(c.work);
    // This has to stop the test on a mismatch: the branches below read the value or the error of
    // want by the state of got, which is valid only when both agree.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.what;
    if (got) {
      EXPECT_EQ(got->dir, *c.want) << c.what;
    } else {
      EXPECT_EQ(got.error(), c.want.error()) << c.what;
    }
  }
}

TEST_F(CommandsTest, NotADirectorySendsNothing) {
  testing::write_bytes(dir / "f.jpg", {1});
  // A plain file and a missing path get the same text.
  for (const std::string& p : {dir / "f.jpg", dir / "missing"}) {
    auto r = call("browse_directory", browse_args(p));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "not a directory: " + p);
  }
  // The folder is checked before the first scan report, so even the opening message is absent.
  EXPECT_TRUE(shell.channel_messages.empty());
  EXPECT_EQ(scan_entries(), 0u);
}

TEST_F(CommandsTest, BadArgumentsFailBeforeAnythingIsRegistered) {
  std::filesystem::create_directory(dir.path() / "p");
  Json bad_key = browse_args(dir / "p", "name");
  auto r = call("browse_directory", bad_key);
  ASSERT_FALSE(r);
  // The error has to name the argument at fault, so the test looks for its key and leaves the
  // other wording free.
  EXPECT_NE(r.error().find("sortKey"), std::string::npos);
  Json bad_dir = browse_args(dir / "p", "fileName", "up");
  r = call("browse_directory", bad_dir);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("sortDirection"), std::string::npos);
  Json no_channel = browse_args(dir / "p");
  no_channel.erase("onProgress");
  EXPECT_FALSE(call("browse_directory", no_channel));
  Json wrong_type = browse_args(dir / "p");
  wrong_type["includeSubfolders"] = "yes";
  EXPECT_FALSE(call("browse_directory", wrong_type));
  EXPECT_TRUE(shell.channel_messages.empty());
  // Missing and null sort arguments mean fileName, asc.
  Json defaults = browse_args(dir / "p");
  defaults.erase("sortKey");
  // Erasing a key tests the missing form and nullptr the null form; both must fall back to the
  // default.
  defaults["sortDirection"] = nullptr;
  defaults.erase("includeSubfolders");
  defaults.erase("initialDisplay");
  EXPECT_TRUE(call("browse_directory", defaults));
}

TEST_F(CommandsTest, NewerBrowseOfTheSameWindowCancelsTheOlder) {
  const std::string root = dir / "root";
  testing::make_photo_tree(root);
  // Set before the start, so the first browse is sure to stop at its opening report.
  shell.hold(1);
  auto first = start("browse_directory", browse_args(root, "fileName", "asc", false, 1, 2));
  ASSERT_TRUE(shell.wait_arrived(1));  // the first is held at {"scan", 0}
  // The newer browse reports on channel 3, so each of the two can be held and released by itself.
  shell.hold(3);
  auto second = start("browse_directory", browse_args(root, "fileName", "asc", false, 3, 4));
  ASSERT_TRUE(shell.wait_arrived(3));
  // The second browse has reached its first report, so its flag has already replaced the first
  // one's under "main".
  const CancelFlag second_flag = (*d.states.get<ScanJobs>().jobs.lock())->at("main");

  // The first browse resumes only after its flag was set, so it cannot win a race to the end and
  // has to notice the cancel at its next check point.
  shell.release(1);
  auto r1 = first.get();
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error(), "フォルダ読み込みをキャンセルしました");
  EXPECT_EQ(shell.messages(1), std::vector<Json>{progress("scan", 0, std::nullopt)});  // nothing after the check point
  // The older guard left the newer scan's entry alone.
  ASSERT_EQ(scan_entries(), 1u);
  // The first browse ends after the second has taken over the label. If it erased by label alone,
  // the running scan would lose its entry and could no longer be cancelled, so this checks that
  // the very same flag is still there.
  EXPECT_EQ((*d.states.get<ScanJobs>().jobs.lock())->at("main"), second_flag);
  EXPECT_FALSE(second_flag->load());

  shell.release(3);
  auto r2 = second.get();
  ASSERT_TRUE(r2) << r2.error();
  EXPECT_EQ((*r2)["images"].size(), 6u);
  EXPECT_EQ(scan_entries(), 0u);
}

TEST_F(CommandsTest, BrowsesOfTwoWindowsDoNotCancelEachOther) {
  const std::string root = dir / "root";
  testing::make_photo_tree(root);
  shell.hold(1);
  auto main_browse = start("browse_directory", browse_args(root, "fileName", "asc", false, 1, 2), "main");
  ASSERT_TRUE(shell.wait_arrived(1));
  // Runs from start to end while main's browse is held, so main's flag would have been set by now
  // if windows shared one entry.
  auto r = call("browse_directory", browse_args(root, "takenAt", "asc", false, 3, 4), "compare");
  ASSERT_TRUE(r) << r.error();
  shell.release(1);
  auto r1 = main_browse.get();
  ASSERT_TRUE(r1) << r1.error();
  // One browse sorts by name and the other by capture time, yet the fingerprints agree.
  EXPECT_EQ((*r1)["fingerprint"], (*r)["fingerprint"]);
}

TEST_F(CommandsTest, ClosingTheWindowCancelsItsScan) {
  const std::string root = dir / "root";
  testing::make_photo_tree(root);
  shell.hold(1);
  auto browse = start("browse_directory", browse_args(root), "compare");
  ASSERT_TRUE(shell.wait_arrived(1));
  UpdateState updates;
  // No SimilarityJobs is managed in this fixture, so the handler must also get past that missing
  // registry.
  on_window_event(updates, d.states, shell, "compare", WindowChange::Destroyed);
  // The handler takes the entry out itself while the browse is still held. When the browse ends
  // later, its own clean-up has to cope with finding nothing.
  EXPECT_EQ(scan_entries(), 0u);
  shell.release(1);
  auto r = browse.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "フォルダ読み込みをキャンセルしました");
  EXPECT_EQ(scan_entries(), 0u);
}

// Unlike browse_args this includes subfolders by default and names no channels.
Json refresh_args(const std::string& path, const std::string& fingerprint, const char* key = "takenAt",
                  const char* direction = "asc") {
  return Json{{"path", path}, {"sortKey", key}, {"sortDirection", direction}, {"includeSubfolders", true},
              {"fingerprint", fingerprint}};
}

TEST_F(CommandsTest, RefreshAnswersNullUntilSomethingChanges) {
  const std::string root = dir / "root";
  testing::make_photo_tree(root);
  auto first = call("refresh_directory", refresh_args(root, ""));  // an empty fingerprint never matches
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->is_object());
  const std::string fp = (*first)["fingerprint"];
  // Ten with subfolders, against six for the top folder alone in the browse tests.
  EXPECT_EQ((*first)["images"].size(), 10u);

  const auto cache_file = dir.path() / "app-cache" / kTakenAtCacheFileName;
  ASSERT_TRUE(std::filesystem::exists(cache_file));
  const auto written = std::filesystem::last_write_time(cache_file);
  // The fingerprint came from a takenAt listing but is accepted with other keys and directions, so
  // asking for a new order alone is answered with null.
  for (auto [key, direction] : {std::pair{"takenAt", "asc"}, {"fileName", "desc"}, {"modifiedAt", "asc"}}) {
    auto r = call("refresh_directory", refresh_args(root, fp, key, direction));
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->is_null()) << key;
  }
  // An unchanged folder leaves the cache with nothing new to store, so its file must not be
  // written again.
  EXPECT_EQ(std::filesystem::last_write_time(cache_file), written);

  // A new photo.
  testing::write_bytes(root + "/sub/new.jpg", testing::jpeg_bytes(std::nullopt));
  auto added = call("refresh_directory", refresh_args(root, fp));
  ASSERT_TRUE(added && added->is_object());
  EXPECT_EQ((*added)["images"].size(), 11u);
  const std::string fp2 = (*added)["fingerprint"];
  EXPECT_NE(fp2, fp);
  auto again = call("refresh_directory", refresh_args(root, fp2));
  ASSERT_TRUE(again && again->is_null());

  // A touched photo: same size, new modification time.
  testing::set_mtime(root + "/z.JPEG", 5000, 1);
  auto touched = call("refresh_directory", refresh_args(root, fp2));
  ASSERT_TRUE(touched && touched->is_object());
  // Only the time of one photo changed, so the fingerprint has to cover modification times and not
  // just names.
  EXPECT_NE((*touched)["fingerprint"], fp2);

  // A new subfolder of the listed folder.
  std::filesystem::create_directory(root + "/added");
  // No image changed here; the list of subfolders counts in the fingerprint as well.
  auto folder = call("refresh_directory", refresh_args(root, (*touched)["fingerprint"]));
  ASSERT_TRUE(folder && folder->is_object());
  EXPECT_EQ((*folder)["subdirs"].size(), 6u);
}

TEST_F(CommandsTest, RefreshWithoutSubfoldersIgnoresChangesInsideThem) {
  const std::string root = dir / "root";
  testing::make_photo_tree(root);
  Json args = refresh_args(root, "", "fileName");
  args["includeSubfolders"] = false;
  auto first = call("refresh_directory", args);
  ASSERT_TRUE(first && first->is_object());
  args["fingerprint"] = (*first)["fingerprint"];
  // Adding the file also changes the modification time of sub itself, which must not count either.
  testing::write_bytes(root + "/sub/inner.jpg", testing::jpeg_bytes(std::nullopt));
  auto inside = call("refresh_directory", args);
  ASSERT_TRUE(inside && inside->is_null());
  // Removing one of the six top images is a change that this listing does see, leaving five.
  std::filesystem::remove(root + "/z.JPEG");
  auto removed = call("refresh_directory", args);
  ASSERT_TRUE(removed && removed->is_object());
  EXPECT_EQ((*removed)["images"].size(), 5u);
  // A listing by file name reads no capture time and writes no cache file.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "app-cache" / kTakenAtCacheFileName));
}

TEST_F(CommandsTest, RefreshOfAFolderThatIsGone) {
  auto r = call("refresh_directory", refresh_args(dir / "gone", "x"));
  // A folder that is gone is an error and not null, so the page can tell it from one where nothing
  // changed.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "not a directory: " + (dir / "gone"));
  Json missing = refresh_args(dir.str(), "x");
  missing.erase("includeSubfolders");  // required here
  EXPECT_FALSE(call("refresh_directory", missing));
}

TEST_F(CommandsTest, ListSubdirectories) {
  const std::string root = dir / "tree";
  // The names .git, tarvilo, lenscradle and the one starting with tarvilo.backup_ are expected to
  // be left out. The same rule decides hasChildren: onlyhidden holds just .h and onlydata just
  // tarvilo, so both say false.
  for (const char* d : {"a/inner", "B", ".git/x", "tarvilo", "lenscradle", "tarvilo.backup_20240101_000000", "onlyfiles",
                        "onlyhidden/.h", "onlydata/tarvilo", "withlink"}) {
    std::filesystem::create_directories(root + "/" + d);
  }
  testing::write_bytes(root + "/file.jpg", {1});
  testing::write_bytes(root + "/onlyfiles/x.jpg", {1});
  // A link to a folder counts as a folder, both in the listing (linkdir) and as a child
  // (withlink). Links to a file or to nothing are left out.
  std::filesystem::create_directory_symlink(root + "/a", root + "/withlink/l");
  std::filesystem::create_directory_symlink(root + "/B", root + "/linkdir");
  std::filesystem::create_symlink(root + "/file.jpg", root + "/linkfile");
  std::filesystem::create_symlink(root + "/nowhere", root + "/broken");
  auto r = call("list_subdirectories", Json{{"path", root}});
  ASSERT_TRUE(r) << r.error();
  auto item = [&](const char* name, bool children) {
    return Json{{"path", root + "/" + name}, {"name", name}, {"hasChildren", children}};
  };
  // Capitals sort before small letters, so B comes ahead of a.
  EXPECT_EQ(*r, Json::array({item("B", false), item("a", true), item("linkdir", false), item("onlydata", false),
                             item("onlyfiles", false), item("onlyhidden", false), item("withlink", true)}));
  auto not_dir = call("list_subdirectories", Json{{"path", root + "/file.jpg"}});
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error(), "not a directory: " + root + "/file.jpg");
}

TEST_F(CommandsTest, ChoosingFolders) {
  auto picked = call("pick_directory", Json::object());
  ASSERT_TRUE(picked);
  EXPECT_TRUE(picked->is_null());  // cancelled
  // The byte FF cannot occur in UTF-8, so the answer carries the replacement character U+FFFD, the
  // bytes EF BF BD, in its place.
  shell.picked_folder = std::string("/photos/bad\xff");
  picked = call("pick_directory", Json::object());
  ASSERT_TRUE(picked);
  EXPECT_EQ(*picked, "/photos/bad\xEF\xBF\xBD");

  testing::write_bytes(dir / "photo.jpg", {1});
  std::filesystem::create_directory(dir.path() / "folder");
  std::filesystem::create_directory(dir.path() / "folder2");
  std::filesystem::create_directory_symlink(dir.path() / "folder", dir.path() / "link");
  std::filesystem::create_symlink(dir.path() / "gone", dir.path() / "dangling");
  // The first path that is a folder wins in the order given: folder2 is answered although folder
  // sorts before it. A link to a folder is answered by its own path, not its target's, and null
  // means that no path fits.
  struct Case {
    std::vector<std::string> paths;
    Json want;
  } cases[] = {
      {{dir / "photo.jpg", dir / "folder"}, dir / "folder"},
      {{dir / "folder2", dir / "folder"}, dir / "folder2"},
      {{dir / "link"}, dir / "link"},
      {{dir / "photo.jpg", dir / "missing"}, nullptr},
      {{}, nullptr},
  };
  for (const auto& c : cases) {
    auto r = call("find_dropped_directory", Json{{"paths", c.paths}});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.want) << Json(c.paths).dump();
  }
  // Links are followed, so a dangling one does not exist. The last path is photo.jpg with a zero
  // byte and an x behind it; a check that stopped at the zero would find the real photo, so the
  // length of 2 is given to keep both bytes.
  struct Exists {
    std::string path;
    bool want;
  } exists[] = {
      {dir / "folder", true}, {dir / "photo.jpg", true}, {dir / "dangling", false}, {"", false},
      {dir / "missing", false}, {std::string(dir / "photo.jpg") + std::string("\0x", 2), false},
  };
  for (const auto& c : exists) {
    auto r = call("check_file_exists", Json{{"path", c.path}});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.want) << c.path;
  }
}

}  // namespace
}  // namespace tarvilo::browse
