/*
 * Drives the updater's command handlers end to end: a fake shell records the channel messages, a
 * local TLS server hands out the manifest and package, and a scratch folder plays the installed
 * program. The main test walks one update through check, download, preparation, sealing and
 * install, trying the install too early at several stages. The preparation state is reached
 * through update_state() rather than the fixture, so it has to be cleared between tests.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "tests/support/fake_shell.h"
#include "commands/update_guard.h"
#include "signing.h"
#include "tests/support/temp_dir.h"
#include "tls_server.h"
#include "updater/facility.h"

namespace tarvilo {
namespace {

namespace fs = std::filesystem;

// Lays out an installed 0.3.1 and serves a signed 0.4.0 package, so a test starts with an update
// waiting.
struct FacilityTest : ::testing::Test {
  // First, so that it goes last, after the server that serves from it.
  testing::ScratchDir scratch{"tarvilo-facility-test-"};
  fs::path dir = scratch.path;
  std::unique_ptr<testing::TlsServer> server;
  testing::TestKey key;
  testing::FakeShell shell{{"main"}};
  std::map<std::string, FacilityHandler> handlers;
  fs::path root;
  std::string package = testing::tar_gz({{"bin/tarvilo", '0', "new", 0755}, {"VERSION", '0', "0.4.0"}});

  FacilityTest() {
    server = std::make_unique<testing::TlsServer>(dir / "ca.pem");
    root = dir / "opt" / "tarvilo";
    fs::create_directories(root / "bin");
    std::ofstream(root / "bin" / "tarvilo") << "old";
    std::ofstream(root / "VERSION") << "0.3.1";
    server->set("/pkg.tar.gz", {200, package, ""});
    // The signature covers the exact bytes served as the package, so a test that changes the
    // package must sign it again and replace this manifest.
    server->set("/updates/stable.json",
                {200,
                 Json{{"version", "0.4.0"},
                      {"platforms",
                       {{"linux-x86_64", {{"url", server->url("/pkg.tar.gz")}, {"signature", key.sign(package)}}}}}}
                     .dump(),
                 ""});
    UpdaterSettings settings{{server->url("/updates/stable.json")}, key.public_key_setting(), "passive"};
    auto options = updater_facility_options(settings, "0.3.1");
    // This is the path the server was given, so the client accepts the server's certificate
    // without touching the system's own list.
    options.config.http.ca_file = (dir / "ca.pem").string();
    options.downloads_dir = dir / "downloads";
    options.executable = root / "bin" / "tarvilo";
    for (auto& [name, h] : updater_facilities(options)) handlers[name] = h;
  }
  ~FacilityTest() override {
    // Clears the preparation a test may have left sealed; otherwise the next test in this process
    // would start with it.
    reset_preparation();
    server.reset();
  }
  Result<Json> call(const std::string& name, Json args = Json::object()) {
    // The reply holds its own share of the promise, so an answer arriving after the 60-second
    // limit still has somewhere to go. A second answer would make set_value throw.
    auto done = std::make_shared<std::promise<Result<Json>>>();
    auto future = done->get_future();
    handlers.at(name)(shell, "main", args, Reply([done](Result<Json> r) { done->set_value(std::move(r)); }));
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return fail("no answer");
    return future.get();
  }
  // Reads the file on disk, so it shows whether an install really replaced the files, whatever the
  // handler answered.
  std::string version() {
    std::ifstream in(root / "VERSION");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(FacilityTest, CheckDownloadWithProgressThenInstallOnlyWhenSealed) {
  auto checked = call("plugin:updater|check");
  ASSERT_TRUE(checked) << checked.error();
  ASSERT_TRUE(checked->is_object());
  EXPECT_EQ((*checked)["version"], "0.4.0");
  EXPECT_EQ((*checked)["currentVersion"], "0.3.1");
  uint64_t rid = (*checked)["rid"];

  // Nothing is prepared at this point either, so this also fixes which refusal is reported first.
  EXPECT_EQ(call("plugin:updater|install", {{"rid", rid}}).error(), "the update has not been downloaded");
  ASSERT_TRUE(call("plugin:updater|download", {{"rid", rid}, {"onEvent", {{"__channel__", 7}}}}));
  // Three is the least a download can send here: Started, one Progress and Finished.
  ASSERT_GE(shell.channel_messages.size(), 3u);
  EXPECT_EQ(shell.channel_messages.front().message["event"], "Started");
  EXPECT_EQ(shell.channel_messages.front().message["data"]["contentLength"], package.size());
  uint64_t received = 0;
  for (const auto& m : shell.channel_messages) {
    EXPECT_EQ(m.channel_id, 7u);
    if (m.message["event"] == "Progress") received += m.message["data"]["chunkLength"].get<uint64_t>();
  }
  // The chunk lengths are increments, not running totals, so their sum must equal the package
  // size.
  EXPECT_EQ(received, package.size());
  EXPECT_EQ(shell.channel_messages.back().message["event"], "Finished");

  // A file operation holds its guard: no preparation, and no install.
  auto guard = begin_file_operation(true);
  ASSERT_TRUE(guard);
  EXPECT_EQ(call("plugin:updater|install", {{"rid", rid}}).error(), "保存処理の完了を確認できません");
  EXPECT_EQ(try_begin_preparation(*update_state(), shell, "main").error(), "UPDATE_BUSY");
  EXPECT_EQ(version(), "0.3.1");

  // Prepared but not sealed: still no install.
  guard->release();
  // Succeeds only because the guard was released just above; while it was held, the same call
  // answered UPDATE_BUSY.
  ASSERT_TRUE(try_begin_preparation(*update_state(), shell, "main"));
  EXPECT_EQ(call("plugin:updater|install", {{"rid", rid}}).error(), "保存処理の完了を確認できません");
  EXPECT_EQ(version(), "0.3.1");

  // Sealing is the last condition: the install call that follows has the same arguments as the
  // refused ones.
  ASSERT_TRUE(seal_preparation(*update_state(), shell, "main", {"main"}));
  auto installed = call("plugin:updater|install", {{"rid", rid}});
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(version(), "0.4.0");
  EXPECT_TRUE(call("plugin:updater|close", {{"rid", rid}}));
  // Closing gives up the rid, so a later install with it fails even though the preparation was
  // sealed.
  EXPECT_FALSE(call("plugin:updater|install", {{"rid", rid}}));
}

TEST_F(FacilityTest, NoNewerVersionAnswersNull) {
  // Replaces the constructor's manifest at the same path, so it must come before the check. The
  // offered version equals the installed one, and the answer is a successful null rather than an
  // error.
  server->set("/updates/stable.json", {200, R"({"version":"0.3.1","platforms":{}})", ""});
  auto checked = call("plugin:updater|check");
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_TRUE(checked->is_null());
}

}  // namespace
}  // namespace tarvilo
