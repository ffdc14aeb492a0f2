// Reveal, rename and Trash over generated trees: a private session bus with
// a small stand-in file manager that records what it is asked to show, a
// default folder handler that records what it opens, and a sandboxed Trash.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "browse/folder_ops.h"
#include "commands/command_table.h"
#include "commands/update_guard.h"
#include "browse/commands.h"
#include "imaging/analysis_commands.h"
#include "records/record_commands.h"
#include "tests/support/dispatch_harness.h"
#include "tests/support/file_call_shim.h"
#include "tests/support/fake_shell.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace tarvilo::browse {
namespace {

namespace fs = std::filesystem;
using testing::folder_names;
using testing::read_bytes;
using testing::ScratchDir;
using testing::write_bytes;

// GLib reads the session bus address and the XDG folders once per process,
// so the whole binary gets its sandbox before main runs: a private bus, a
// data folder holding the Trash and a handler for folders.
struct Sandbox {
  fs::path root;
  // Stays -1 when the pipe or the fork fails. The destructor signals positive ids only, because
  // kill(-1) would reach every process the user may signal.
  pid_t bus_pid = -1;
  Sandbox() {
    // mkdtemp fills in the X's in place, so the template has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/tarvilo-desktop-XXXXXX";
    root = ::mkdtemp(tmpl);
    fs::path data = root / "data", config = root / "config";
    fs::create_directories(data / "applications");
    fs::create_directories(config);
    // The default handler for folders: records the URI it was asked to open.
    fs::path recorder = root / "open-folder.sh";
    // printf '%s' adds no newline, so the recorded text can be compared with a path as it is.
    write_file(recorder, "#!/bin/sh\nprintf '%s' \"$1\" > \"" + (root / "opened").string() + "\"\n");
    ::chmod(recorder.c_str(), 0755);
    // The file name of this entry is its id: the line in mimeapps.list below must name it exactly,
    // or folders have no default handler.
    write_file(data / "applications" / "tarvilo-test-folder.desktop",
               "[Desktop Entry]\nType=Application\nName=Folder recorder\nExec=" + recorder.string() +
                   " %u\nMimeType=inode/directory;\nNoDisplay=true\n");
    write_file(config / "mimeapps.list", "[Default Applications]\ninode/directory=tarvilo-test-folder.desktop\n");
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    ::setenv("XDG_DATA_DIRS", data.c_str(), 1);
    // Comes after the setenv calls, so the forked daemon inherits the sandboxed XDG folders too.
    start_bus();
  }
  ~Sandbox() {
    if (bus_pid > 0) ::kill(bus_pid, SIGTERM);
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // The stream is a temporary, so the text is flushed and the file closed when the statement ends,
  // before the script can be run or an entry read.
  static void write_file(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
  // Runs dbus-daemon with its stdout on a pipe and waits for the address line it prints. The read
  // blocks until the daemon has answered, so the address is in the environment when this returns.
  // If the program cannot be started, the child exits with 127, the pipe reports its end and the
  // address stays empty.
  void start_bus() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    bus_pid = ::fork();
    // The child uses _exit when exec fails, so it does not run the exit handlers and static
    // destructors copied from the test process. The parent must close its own write end, or the
    // read loop would never see the end of the pipe after such a failure.
    if (bus_pid == 0) {
      ::dup2(fds[1], 1);
      ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1", nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string address;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') address += c;
    ::close(fds[0]);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }
  // The freedesktop Trash layout: the item itself lies in files, and a record of the same name
  // plus ".trashinfo" in info.
  fs::path trash_files() const { return root / "data" / "Trash" / "files"; }
  fs::path trash_info() const { return root / "data" / "Trash" / "info"; }
};
Sandbox& sandbox() {
  static Sandbox s;
  return s;
}
// Calling sandbox() from a namespace-scope initialiser builds the sandbox during static
// initialisation; the comma drops the reference and leaves true as the value.
[[maybe_unused]] const bool sandbox_ready = (sandbox(), true);

// A stand-in org.freedesktop.FileManager1 on the private bus, on a thread of
// its own, recording each call as "Method uri".
class FakeFileManager {
 public:
  // Returns once the bus name is owned, or after 10 seconds without it; tests check owned() to
  // tell the two apart. The thread starts in the body and not in the initialiser list, because
  // run() uses the mutex, the condition variable and the call list, which are declared after
  // thread_ and would not exist yet.
  FakeFileManager() {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(m_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return owned_; });
  }
  // Quitting the loop lets run() go on to its cleanup. The join has to follow, since run() still
  // uses the members and destroying a joinable std::thread ends the process.
  ~FakeFileManager() {
    g_main_loop_quit(loop_);
    thread_.join();
  }
  bool owned() {
    std::lock_guard lock(m_);
    return owned_;
  }
  // Returns a copy made under the lock, because the bus thread may append to the list at the same
  // time.
  std::vector<std::string> calls() {
    std::lock_guard lock(m_);
    return calls_;
  }

 private:
  // Both methods take an array of URIs and a startup id; the format string in on_call depends on
  // this exact signature.
  static constexpr const char* kXml =
      "<node><interface name='org.freedesktop.FileManager1'>"
      "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
      "<method name='ShowFolders'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
      "</interface></node>";

  // Runs on the thread of run(). A call that carries two URIs gives two entries, and the reply
  // goes out after they are stored, so a caller that waits for the reply finds its call recorded.
  static void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
    auto* fm = static_cast<FakeFileManager*>(self);
    GVariantIter* uris = nullptr;
    const char* startup = nullptr;
    // "as" allocates an iterator that must be freed below, while "&s" lends a pointer into params
    // that must not be freed.
    g_variant_get(params, "(as&s)", &uris, &startup);
    const char* uri = nullptr;
    while (g_variant_iter_next(uris, "&s", &uri)) {
      std::lock_guard lock(fm->m_);
      fm->calls_.push_back(std::string(method) + " " + uri);
    }
    g_variant_iter_free(uris);
    // A null value sends an empty reply, which fits methods without out arguments. The call also
    // takes over the invocation, so it must not be used afterwards.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  // The context is made the thread's default before anything touches the bus, because GLib
  // delivers callbacks to the context that was the default when they were registered. Without it
  // they would go to the main context, which this loop does not run.
  void run() {
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    loop_ = g_main_loop_new(ctx, FALSE);
    GError* err = nullptr;
    // Opens a connection of its own instead of the shared session one, so closing it at the end
    // leaves the connection of the code under test alone.
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
        std::getenv("DBUS_SESSION_BUS_ADDRESS"),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    // The object is registered before the name is requested, so a client that sees the name
    // already finds something to call.
    g_dbus_connection_register_object(conn, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    // The acquired callback is dispatched by the loop started below, and it is what releases the
    // waiting constructor.
    guint id = g_bus_own_name_on_connection(
        conn, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const char*, gpointer self) {
          auto* fm = static_cast<FakeFileManager*>(self);
          std::lock_guard lock(fm->m_);
          fm->owned_ = true;
          fm->cv_.notify_all();
        },
        nullptr, this, nullptr);
    g_main_loop_run(loop_);
    // The loop has ended: the name is given up while the connection is still open, and the context
    // goes last because the loop and the sources hang on it.
    g_bus_unown_name(id);
    g_dbus_connection_close_sync(conn, nullptr, nullptr);
    g_object_unref(conn);
    g_dbus_node_info_unref(info);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }

  std::thread thread_;
  // Set by the bus thread before the name is acquired, and used by the destructor on the test's
  // thread.
  GMainLoop* loop_ = nullptr;
  std::mutex m_;
  std::condition_variable cv_;
  bool owned_ = false;
  std::vector<std::string> calls_;
};

// Does no percent-encoding, so it suits plain paths only; tests write the escaped part by hand.
std::string uri_of(const fs::path& p) { return "file://" + p.string(); }

// Polls every 50 ms, up to 1200 times, which is about a minute: the handler is a separate process
// that finishes in its own time. After that the file is read whether it has appeared or not.
std::string wait_for_file(const fs::path& p) {
  for (int i = 0; i < 1200 && !fs::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return read_bytes(p);
}

TEST(Reveal, WithoutAFileManagerTheFolderOpensInTheDefaultHandler) {
  ScratchDir dir;
  write_bytes(dir / "a.jpg", "");
  // Clears an earlier record, which would otherwise end the wait at once with an old path.
  // Removing a missing file is not an error.
  fs::remove(sandbox().root / "opened");
  ASSERT_TRUE(reveal_file((dir / "a.jpg").string()));
  // GLib hands a local folder to the handler as its path.
  EXPECT_EQ(wait_for_file(sandbox().root / "opened"), dir.path.string());
}

TEST(Reveal, TheFileManagerShowsTheCanonicalItem) {
  ScratchDir dir;
  write_bytes(dir / "sub" / "a b#.jpg", "");
  FakeFileManager fm;
  ASSERT_TRUE(fm.owned());
  // The detour through ".." must be gone from the URI, and the name "a b#.jpg" must arrive as
  // "a%20b%23.jpg"; an unescaped # would start a fragment.
  ASSERT_TRUE(reveal_file((dir / "sub" / ".." / "sub" / "a b#.jpg").string()));
  ASSERT_TRUE(reveal_directory((dir / "sub").string()));
  ASSERT_TRUE(reveal_directory("/"));
  EXPECT_EQ(fm.calls(), (std::vector<std::string>{"ShowItems " + uri_of(dir / "sub") + "/a%20b%23.jpg",
                                                  "ShowFolders " + uri_of(dir / "sub"), "ShowFolders file:///"}));
}

TEST(Reveal, RefusesWhatIsNotAFileOrFolder) {
  ScratchDir dir;
  write_bytes(dir / "a.jpg", "");
  fs::create_symlink(dir / "a.jpg", dir / "link.jpg");
  fs::create_directory_symlink(dir.path, dir / "linkdir");
  // All the calls run while this array is being filled. Only the missing file answers with the
  // system's own text; the empty, relative, linked and wrong-kind paths share one message for
  // files and one for folders.
  const std::pair<Status, const char*> cases[] = {
      {reveal_file(""), "ファイルが見つからないか、通常のファイルではありません"},
      {reveal_file("a.jpg"), "ファイルが見つからないか、通常のファイルではありません"},
      {reveal_file((dir / "link.jpg").string()), "ファイルが見つからないか、通常のファイルではありません"},
      {reveal_file(dir.path.string()), "ファイルが見つからないか、通常のファイルではありません"},
      {reveal_file((dir / "missing.jpg").string()), "No such file or directory (os error 2)"},
      {reveal_directory("relative"), "フォルダが見つからないか、通常のフォルダではありません"},
      {reveal_directory((dir / "linkdir").string()), "フォルダが見つからないか、通常のフォルダではありません"},
      {reveal_directory((dir / "a.jpg").string()), "フォルダが見つからないか、通常のフォルダではありません"},
  };
  for (const auto& [result, error] : cases) {
    ASSERT_FALSE(result) << error;
    EXPECT_EQ(result.error(), error);
  }
}

TEST(RenameDirectory, NamesAreTrimmedCheckedAndAnsweredCanonically) {
  ScratchDir dir;
  fs::create_directories(dir / "photos" / "tarvilo");
  fs::create_directories(dir / "other");
  write_bytes(dir / "file", "");
  fs::create_symlink(dir / "other", dir / "link");
  fs::create_directory_symlink(dir.path, dir / "up");
  std::string photos = (dir / "photos").string();
  struct Case {
    std::string path;
    std::string name;
    std::string answer;  // the new path, or the error
    bool ok;
  };
  const std::string bad = "フォルダ名に空文字、区切り文字、制御文字は使用できません";
  const std::string taken = "同じ名前のファイルまたはフォルダが既に存在します";
  // " photos " trims to the folder's present name and succeeds, so its own name does not count as
  // taken. U+3000 is the ideographic space and trims to nothing, while U+0085 is a control
  // character outside ASCII. A link that holds the name blocks it as a file or folder does.
  const Case cases[] = {
      {photos, " photos ", photos, true},
      {photos, "", bad, false},
      {photos, " \u3000 ", bad, false},
      {photos, ".", bad, false},
      {photos, "..", bad, false},
      {photos, "a/b", bad, false},
      {photos, "a\\b", bad, false},
      {photos, "a\tb", bad, false},
      {photos, "a\u0085b", bad, false},
      {photos, "other", taken, false},
      {photos, "file", taken, false},
      {photos, "link", taken, false},
      {"/", "x", "ルートフォルダは変更できません", false},
      {"photos", "x", "フォルダが見つからないか、通常のフォルダではありません", false},
      {(dir / "link").string(), "x", "フォルダが見つからないか、通常のフォルダではありません", false},
  };
  for (const Case& c : cases) {
    auto r = rename_directory(c.path, c.name);
    if (c.ok) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(*r, c.answer);
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.answer) << c.name;
    }
  }
  // None of the cases above may have changed the tree, the successful one included.
  EXPECT_EQ(folder_names(dir.path), (std::set<std::string>{"file", "link", "other", "photos", "up"}));
  // Through ".." and a link the answer is the canonical new path; inner
  // spaces stay and the data folder moves along.
  auto renamed = rename_directory((dir / "up" / "other" / ".." / "photos").string(), "  day one\u3000");
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ(*renamed, (fs::canonical(dir.path) / "day one").string());
  EXPECT_TRUE(fs::is_directory(dir / "day one" / "tarvilo"));
  // "/tmp/../" leads to the root without being spelled "/", so the root check has to look at the
  // resolved path.
  auto root = rename_directory((fs::path("/tmp") / ".." / "").string(), "x");
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error(), "ルートフォルダは変更できません");
}

// Volumes that refuse renameat2's RENAME_NOREPLACE (NFS clients, FUSE file
// systems such as ntfs-3g) rename folders all the same, and still never
// replace anything that took the name.
TEST(RenameDirectory, WorksOnVolumesThatRefuseTheNoReplaceFlag) {
  // EINVAL is the answer of a file system that does not support the flag, ENOSYS that of a kernel
  // without the call.
  const int refusals[] = {EINVAL, ENOSYS};
  for (int refusal : refusals) {
    ScratchDir dir;
    write_bytes(dir / "photos" / "tarvilo" / "a.jpg.json", "{}");
    write_bytes(dir / "other" / "b.jpg", "b");
    fs::create_directory(dir / "empty");
    testing::ScopedFileCallQuirks quirks({.rename_flags_errno = refusal});
    auto renamed = rename_directory((dir / "photos").string(), "day one");
    ASSERT_TRUE(renamed) << renamed.error();
    EXPECT_EQ(read_bytes(dir / "day one" / "tarvilo" / "a.jpg.json"), "{}");
    // "empty" is the telling case: a plain rename silently replaces an empty folder, while it
    // fails by itself on "other", which holds a file.
    for (const char* taken : {"other", "empty"}) {
      auto refused = rename_directory((dir / "day one").string(), taken);
      ASSERT_FALSE(refused) << taken;
      EXPECT_EQ(refused.error(), "同じ名前のファイルまたはフォルダが既に存在します");
    }
    EXPECT_EQ(folder_names(dir.path), (std::set<std::string>{"day one", "empty", "other"}));
    EXPECT_TRUE(fs::is_empty(dir / "empty"));
  }
}

TEST(Trash, PhotosGoToTheTrashInOrderAndStopAtTheFirstMissing) {
  ScratchDir dir;
  for (const char* n : {"a.jpg", "c.jpg"}) write_bytes(dir / n, n);
  write_bytes(dir / "tarvilo" / "a.jpg.json", "{}");
  // a.jpg is gone before b.jpg turns out to be missing, and c.jpg is not reached: earlier moves
  // are not undone and later ones not tried.
  auto r = trash_images({(dir / "a.jpg").string(), (dir / "b.jpg").string(), (dir / "c.jpg").string()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "ファイルが見つかりません: " + (dir / "b.jpg").string());
  EXPECT_FALSE(fs::exists(dir / "a.jpg"));
  EXPECT_TRUE(fs::exists(dir / "c.jpg"));
  EXPECT_TRUE(fs::exists(dir / "tarvilo" / "a.jpg.json"));  // records stay behind
  // Each photo was written with its own name as contents. The Trash is shared by the whole binary,
  // and a second item called a.jpg would be stored under another name, so this check relies on no
  // earlier test trashing one.
  EXPECT_EQ(read_bytes(sandbox().trash_files() / "a.jpg"), "a.jpg");
  std::string info = read_bytes(sandbox().trash_info() / "a.jpg.trashinfo");
  EXPECT_NE(info.find("Path=" + (dir / "a.jpg").string()), std::string::npos) << info;
  // The same path twice fails on its second turn.
  auto twice = trash_images({(dir / "c.jpg").string(), (dir / "c.jpg").string()});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "ファイルが見つかりません: " + (dir / "c.jpg").string());
  // An empty list is a success, not an error.
  EXPECT_TRUE(trash_images({}));
}

TEST(Trash, AFolderGoesToTheTrashWithItsDataFolder) {
  ScratchDir dir;
  // The quotes and the final backslash belong to the name and must reach the Trash unchanged.
  write_bytes(dir / "shoot \"1\"\\" / "tarvilo" / "a.jpg.json", "{}");
  ASSERT_TRUE(trash_directory((dir / "shoot \"1\"\\").string()));
  EXPECT_TRUE(folder_names(dir.path).empty());
  EXPECT_TRUE(fs::exists(sandbox().trash_files() / "shoot \"1\"\\" / "tarvilo" / "a.jpg.json"));
  auto root = trash_directory("/");
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error(), "ルートフォルダは変更できません");
}

// The dispatcher is built on the first call and shared by later ones. It is not deleted, so it
// plays no part in static destruction at exit.
Result<Json> call(std::string_view name, Json args) {
  static testing::FakeShell shell{{"main"}};
  static Dispatcher* d = [] {
    auto* disp = new Dispatcher;
    disp->shell = &shell;
    register_browse_commands(disp->table);
    return disp;
  }();
  return testing::call_command(*d, name, std::move(args));
}

TEST(FolderOps, GuardedCommandsRefuseWhileSealedAndRevealStillWorks) {
  ScratchDir dir;
  write_bytes(dir / "shoot" / "a.jpg", "");
  FakeFileManager fm;
  {
    // The lock is held for this block only, so the commands below run with it released.
    auto flags = update_state()->flags.lock();
    (*flags)->preparing = true;
    (*flags)->sealed = true;
  }
  std::string shoot = (dir / "shoot").string(), photo = (dir / "shoot" / "a.jpg").string();
  // Every result is collected before the state is reset and the checks begin. An ASSERT returns
  // from the test at once, and one placed here would leave the process-wide flags sealed for later
  // tests.
  auto renamed = call("rename_directory", {{"path", shoot}, {"name", "x"}});
  auto trashed = call("trash_images", {{"paths", {photo}}});
  auto trashed_dir = call("trash_directory", {{"path", shoot}});
  auto moved = call("transfer_images", {{"paths", {photo}}, {"destination", dir.path.string()}, {"mode", "move"}});
  auto revealed = call("reveal_file", {{"path", photo}});
  reset_preparation();
  for (const auto* r : {&renamed, &trashed, &trashed_dir, &moved}) {
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error(), "更新準備中のため操作できません");
  }
  EXPECT_TRUE(revealed) << revealed.error();
  EXPECT_EQ(folder_names(dir / "shoot"), (std::set<std::string>{"a.jpg"}));
  // A mode that is neither copy nor move is refused before the guard.
  auto bad = call("transfer_images", {{"paths", Json::array()}, {"destination", dir.path.string()}, {"mode", "link"}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("unknown variant `link`"), std::string::npos) << bad.error();
}

// Snapshot of a tree: every path below it with its contents.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  // Keys are relative to the root, so two snapshots compare equal only if no path was added or
  // removed and no regular file changed its contents.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    out[fs::relative(e.path(), root).string()] = e.is_regular_file() ? read_bytes(e.path()) : "<folder>";
  return out;
}

// Paths that name a photo or folder relative to the working folder are
// refused with one text by every command that takes one, and nothing there
// is touched (trashed, written, swept or backed up); the two questions about
// paths answer no.
TEST(FolderOps, EveryCommandRefusesARelativePath) {
  // "rel" holds one of each thing a command could disturb: a photo, its record, a backup and a
  // leftover temporary.
  ScratchDir dir;
  write_bytes(dir / "rel" / "x.jpg", "photo");
  write_bytes(dir / "rel" / "tarvilo" / "x.jpg.json", R"({"rating":2})");
  write_bytes(dir / "rel" / "tarvilo.backup_20250101_000000" / "x.jpg.json", R"({"rating":1})");
  write_bytes(dir / "rel" / ".x.jpg.abcdefghij.lctmp", "a temporary");
  write_bytes(dir / "abs" / "y.jpg", "another photo");
  fs::create_directories(dir / "dest");
  const auto before = tree_of(dir.path);
  // The Trash lies outside the scratch tree, so the snapshot does not cover it and its names are
  // compared separately.
  const auto trash_before = folder_names(sandbox().trash_files());

  // Has its own dispatcher because the table also needs the record and analysis commands, which
  // call() does not register.
  static testing::FakeShell shell{{"main"}};
  static Dispatcher* d = [] {
    auto* disp = new Dispatcher;
    disp->shell = &shell;
    register_browse_commands(disp->table);
    register_records_commands(disp->table);
    register_analysis_commands(disp->table);
    return disp;
  }();
  // The absolute paths serve the two transfer cases, so that each has exactly one relative path to
  // be refused for.
  const std::string abs_photo = (dir / "abs" / "y.jpg").string(), dest = (dir / "dest").string();
  struct Case {
    const char* name;
    Json args;
  } cases[] = {
      {"trash_images", {{"paths", {"rel/x.jpg"}}}},
      {"save_sidecar", {{"imagePath", "rel/x.jpg"}, {"data", {{"rating", 5}}}}},
      {"delete_sidecar", {{"imagePath", "rel/x.jpg"}}},
      {"delete_sidecar", {{"imagePath", "."}}},
      {"delete_sidecar", {{"imagePath", ".."}}},
      {"load_sidecar", {{"imagePath", "rel/x.jpg"}}},
      {"transfer_images", {{"paths", {abs_photo}}, {"destination", "."}, {"mode", "move"}}},
      {"transfer_images", {{"paths", {"rel/x.jpg"}}, {"destination", dest}, {"mode", "copy"}}},
      {"get_focus_warnings", {{"paths", {"rel/x.jpg"}}}},
      {"list_subdirectories", {{"path", "rel"}}},
      {"refresh_directory", {{"path", "rel"}, {"includeSubfolders", false}, {"fingerprint", ""}}},
      {"create_backup", {{"folder", "rel"}, {"includeSubfolders", false}}},
      {"preview_backup", {{"folder", "rel"}, {"includeSubfolders", false}}},
      {"list_backups", {{"folder", "rel"}}},
      {"restore_backup", {{"folder", "rel"}, {"backupPath", "rel/tarvilo.backup_20250101_000000"}}},
      {"delete_backup", {{"backupPath", "rel/tarvilo.backup_20250101_000000"}}},
  };
  const fs::path home = fs::current_path();
  // From here "rel/x.jpg" does name an existing file, so a refusal can only come from the path
  // being relative and not from a missing photo.
  fs::current_path(dir.path);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args.dump());
    auto r = testing::call_command(*d, c.name, c.args);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("path is not absolute"), std::string::npos) << r.error();
  }
  auto exists = testing::call_command(*d, "check_file_exists", {{"path", "rel/x.jpg"}});
  auto dropped = testing::call_command(*d, "find_dropped_directory", {{"paths", {"rel"}}});
  // The old working folder is restored before the assertions below, which may leave the test
  // early, and before the scratch folder goes away.
  fs::current_path(home);
  ASSERT_TRUE(exists && dropped);
  // The photo and the folder do exist from that working folder, so false and null show that
  // relative paths were not resolved.
  EXPECT_EQ(*exists, Json(false));
  EXPECT_EQ(*dropped, Json(nullptr));
  EXPECT_EQ(tree_of(dir.path), before);
  EXPECT_EQ(folder_names(sandbox().trash_files()), trash_before);
}

}  // namespace
}  // namespace tarvilo::browse
