// export_xmp and export_nksc through the dispatcher: argument errors, the
// update guard, and the answers' shapes.
#include <gtest/gtest.h>

#include "commands/command_table.h"
#include "commands/update_guard.h"
#include "nikon/commands.h"
#include "tests/interchange/interchange_test_util.h"
#include "tests/support/dispatch_harness.h"
#include "tests/support/fake_shell.h"
#include "tests/support/temp_dir.h"

namespace tarvilo {
namespace {

namespace fs = std::filesystem;
using testing::spit;

// Each test gets its own scratch directory, a fake shell that knows the window "main", and a
// dispatcher with the Nikon commands registered.
struct InterchangeCommands : ::testing::Test {
  testing::ScratchDir dir{"tarvilo-interchange-"};
  testing::FakeShell shell{{"main"}};
  Dispatcher d;
  void SetUp() override {
    d.shell = &shell;
    register_nikon_commands(d.table);
    // HOME is moved into the scratch directory so that files resolved under the home directory
    // stay inside it. LANG takes effect only while LC_ALL and LC_MESSAGES are unset, because both
    // override it.
    setenv("HOME", (dir / "home").c_str(), 1);
    setenv("LANG", "C", 1);
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
  }
  // The guard is reached through the free function update_state(), not through the fixture, so a
  // preparation begun by one test must be cleared before the next.
  void TearDown() override { reset_preparation(); }
  // Sends one request from "main", waits for its answer and copies it out under the lock. The
  // checks are EXPECT because ASSERT cannot be used in a function that returns a value.
  Result<Json> call(const std::string& name, Json args) {
    testing::Answers answers;
    Request r{name, std::move(args), "main", answers.reply()};
    EXPECT_TRUE(dispatch_command(d, r));
    EXPECT_TRUE(answers.wait_for(1));
    std::lock_guard lock(answers.m);
    return answers.got.at(0);
  }
};

TEST_F(InterchangeCommands, ArgumentErrorsComeFirst) {
  spit(dir / "a.NEF", "n");
  // In order: no keys, an item without data, an item without imagePath, and a rating of the wrong
  // type. Leaving out data is an error, while an explicit null is accepted in the next test.
  Json bad[] = {
      Json::object(),
      Json{{"items", Json::array({Json{{"imagePath", (dir / "a.NEF").string()}}})}, {"outputDir", dir.path.string()}},
      Json{{"items", Json::array({Json{{"data", nullptr}}})}, {"outputDir", dir.path.string()}},
      Json{{"items", Json::array({Json{{"imagePath", (dir / "a.NEF").string()}, {"data", Json{{"rating", "x"}}}}})},
           {"outputDir", dir.path.string()}},
  };
  for (const auto& args : bad) {
    EXPECT_FALSE(call("export_xmp", args)) << args.dump();
    EXPECT_FALSE(call("export_nksc", args)) << args.dump();
  }
  // An empty item list does not excuse a missing outputDir, and the error must name the key.
  auto missing_dir = call("export_xmp", Json{{"items", Json::array()}});
  ASSERT_FALSE(missing_dir);
  EXPECT_NE(missing_dir.error().find("outputDir"), std::string::npos);
  // a.NEF exists, so a refused call that still exported would leave one of these behind.
  EXPECT_FALSE(fs::exists(dir / "a.xmp"));
  EXPECT_FALSE(fs::exists(dir / "NKSC_PARAM"));
}

TEST_F(InterchangeCommands, AnswersAndTheUpdateGuard) {
  spit(dir / "a.NEF", "n");
  spit(dir / "b.jpg", "j");
  Json items = Json::array({Json{{"imagePath", (dir / "a.NEF").string()}, {"data", Json{{"rating", 3}, {"label", "red"}}}},
                            Json{{"imagePath", (dir / "b.jpg").string()}, {"data", nullptr}}});
  auto nksc = call("export_nksc", Json{{"items", items}});
  ASSERT_TRUE(nksc) << nksc.error();
  // Comparing the dumped text fixes the order of the keys as well as their values.
  EXPECT_EQ(nksc->dump(), "{\"succeeded\":1,\"skipped\":[\"" + (dir / "b.jpg").string() +
                              "\"],\"failures\":[],\"warnings\":[]}");
  std::string packet = testing::slurp(dir / "NKSC_PARAM" / "a.NEF.nksc");
  EXPECT_NE(packet.find("<rdf:value>"), std::string::npos);

  auto xmp = call("export_xmp", Json{{"items", Json::array({items[0]})}, {"outputDir", dir.path.string()}});
  ASSERT_TRUE(xmp) << xmp.error();
  // Unlike export_nksc, this command answers with a bare count.
  EXPECT_EQ(*xmp, Json(1));

  ASSERT_TRUE(try_begin_preparation(*update_state(), shell, "main"));
  // The export above left this file. Removing it lets the later check show that the refused call
  // wrote nothing.
  fs::remove(dir / "a.xmp");
  auto refused = call("export_xmp", Json{{"items", Json::array({items[0]})}, {"outputDir", dir.path.string()}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "更新準備中のため操作できません");
  EXPECT_FALSE(fs::exists(dir / "a.xmp"));
  auto refused2 = call("export_nksc", Json{{"items", items}});
  ASSERT_FALSE(refused2);
  EXPECT_EQ(refused2.error(), "更新準備中のため操作できません");
}

}  // namespace
}  // namespace tarvilo
