// The five commands through the real dispatcher: registration and kinds, a
// whole run with its progress channel, cancellation answering null, two
// windows' jobs side by side, and the refusals that must not leave a window
// unable to group again.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "commands/command_table.h"
#include "commands/update_guard.h"
#include "similarity/commands.h"
#include "similarity/texts.h"
#include "similarity_test_util.h"
#include "tests/support/dispatch_harness.h"
#include "tests/support/fake_shell.h"

namespace tarvilo::similarity {
namespace {

namespace fs = std::filesystem;
using tarvilo::testing::Answers;

// The fake shell whose progress messages a test may read while a run still
// sends them from its worker thread.
class ProgressShell : public tarvilo::testing::FakeShell {
 public:
  using FakeShell::FakeShell;
  void channel_send(const std::string& window, uint64_t channel_id, const Json& message) override {
    std::lock_guard lock(progress_mutex_);
    FakeShell::channel_send(window, channel_id, message);
  }
  std::vector<int> progress_on(uint64_t channel) {
    std::lock_guard lock(progress_mutex_);
    std::vector<int> out;
    for (const auto& m : channel_messages)
      if (m.channel_id == channel) out.push_back(m.message.get<int>());
    return out;
  }

 private:
  std::mutex progress_mutex_;
};

class SimilarityCommands : public tarvilo::testing::SimilarityTest {
 protected:
  void SetUp() override {
    SimilarityTest::SetUp();
    d_.shell = &shell_;
    d_.states.manage(std::make_shared<SimilarityJobs>());
    register_similarity_commands(d_.table);
  }
  void TearDown() override {
    reset_preparation();
    SimilarityTest::TearDown();
  }

  // Runs one command and waits for its answer.
  Result<Json> call(const std::string& name, Json args, const std::string& window = "main") {
    Answers answers;
    Request r{name, std::move(args), window, answers.reply()};
    EXPECT_TRUE(dispatch_command(d_, r));
    EXPECT_TRUE(answers.wait_for(1));
    std::lock_guard lock(answers.m);
    return answers.got.at(0);
  }
  Json group_args(const std::vector<fs::path>& paths, uint64_t job, uint64_t channel, Json options = nullptr) {
    Json p = Json::array();
    for (const auto& x : paths) p.push_back(x.native());
    return Json{{"paths", p}, {"options", options}, {"onProgress", {{"__channel__", channel}}}, {"jobId", job}};
  }
  std::vector<int> progress_on(uint64_t channel) { return shell_.progress_on(channel); }

  ProgressShell shell_{{"main", "compare"}};
  Dispatcher d_;
};

TEST_F(SimilarityCommands, RegisteredWithTheirKinds) {
  for (std::string_view name : {"group_similar_images", "begin_similar_grouping", "cancel_similar_grouping",
                                "load_similar_groups", "save_similar_groups"}) {
    const int i = CommandTable::find(name);
    ASSERT_GE(i, 0);
    EXPECT_NE(d_.table.handler(i), nullptr) << name;
    EXPECT_EQ(kCommandSpecs[size_t(i)].kind, name == "group_similar_images" ? RunKind::Task : RunKind::InPlace);
  }
}

TEST_F(SimilarityCommands, WholeRunWithProgressThenTheSlotIsFree) {
  const std::vector<fs::path> paths = {scene("a.jpg", 1), scene("b.jpg", 2), scene("a2.jpg", 1, {.noise_seed = 9})};
  auto id = call("begin_similar_grouping", Json::object());
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, 1);
  auto r = call("group_similar_images", group_args(paths, id->get<uint64_t>(), 5, {{"algorithm", "dHash"}}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Json::array({Json::array({paths[0].native(), paths[2].native()})}));
  const auto sent = progress_on(5);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front(), 0);
  EXPECT_EQ(sent.back(), 100);
  for (size_t i = 1; i < sent.size(); ++i) EXPECT_LT(sent[i - 1], sent[i]);
  // The same id cannot run twice; the window can begin again.
  auto again = call("group_similar_images", group_args(paths, id->get<uint64_t>(), 6));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), texts::kInvalidJobId);
  EXPECT_TRUE(call("begin_similar_grouping", Json::object()));
}

TEST_F(SimilarityCommands, CancelledRunAnswersNullWithoutReaching100) {
  std::vector<fs::path> paths;
  for (int i = 0; i < 30; ++i) paths.push_back(scene("s" + std::to_string(i) + ".jpg", uint64_t(i), {}, 800, 600));
  const uint64_t id = call("begin_similar_grouping", Json::object())->get<uint64_t>();
  ASSERT_TRUE(call("cancel_similar_grouping", Json{{"jobId", id}}));
  auto r = call("group_similar_images", group_args(paths, id, 7));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_null());
  EXPECT_TRUE(progress_on(7).empty());
}

TEST_F(SimilarityCommands, SecondWindowsJobIsIndependent) {
  std::vector<fs::path> paths;
  for (int i = 0; i < 40; ++i) paths.push_back(scene("s" + std::to_string(i) + ".jpg", uint64_t(i % 4), {}, 640, 480));
  const uint64_t main_id = call("begin_similar_grouping", Json::object(), "main")->get<uint64_t>();
  const uint64_t other_id = call("begin_similar_grouping", Json::object(), "compare")->get<uint64_t>();
  EXPECT_NE(main_id, other_id);
  // "compare" cancelling main's id is no error and changes nothing.
  ASSERT_TRUE(call("cancel_similar_grouping", Json{{"jobId", main_id}}, "compare"));
  Answers answers;
  Request main_run{"group_similar_images", group_args(paths, main_id, 1), "main", answers.reply()};
  Request other_run{"group_similar_images", group_args(paths, other_id, 2), "compare", answers.reply()};
  ASSERT_TRUE(dispatch_command(d_, main_run));
  ASSERT_TRUE(dispatch_command(d_, other_run));
  // Cancel compare's run once it is under way.
  for (int i = 0; i < 60000 && progress_on(2).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(call("cancel_similar_grouping", Json{{"jobId", other_id}}, "compare"));
  ASSERT_TRUE(answers.wait_for(2));
  std::lock_guard lock(answers.m);
  int groups = 0, nulls = 0;
  for (const auto& a : answers.got) {
    ASSERT_TRUE(a) << a.error();
    if (a->is_null()) ++nulls;
    else if (a->size() == 4) ++groups;
  }
  EXPECT_EQ(groups, 1) << "main's run is not touched";
  EXPECT_LE(nulls, 1);
  EXPECT_EQ(progress_on(1).back(), 100);
}

TEST_F(SimilarityCommands, RefusalsDropTheUnstartedJob) {
  const std::vector<fs::path> paths = {scene("a.jpg", 1)};
  // The update guard refuses: the window can begin a new job afterwards.
  const uint64_t first = call("begin_similar_grouping", Json::object())->get<uint64_t>();
  {
    auto flags = update_state()->flags.lock();
    ASSERT_TRUE(flags);
    (*flags)->preparing = true;
  }
  auto refused = call("group_similar_images", group_args(paths, first, 3));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "更新準備中のため操作できません");
  reset_preparation();
  auto next = call("begin_similar_grouping", Json::object());
  ASSERT_TRUE(next) << next.error();
  // The refused call sent no progress.
  EXPECT_TRUE(progress_on(3).empty());
}

// A call with an id that is not the window's current job (a late call of an
// earlier run, another window's id) is refused and changes nothing: the
// window's job, waiting or running, goes on.
TEST_F(SimilarityCommands, StaleJobIdLeavesTheWindowsJob) {
  std::vector<fs::path> paths;
  for (int i = 0; i < 24; ++i) paths.push_back(scene("s" + std::to_string(i) + ".jpg", uint64_t(i % 3), {}, 640, 480));
  const uint64_t old_id = call("begin_similar_grouping", Json::object())->get<uint64_t>();
  ASSERT_TRUE(call("group_similar_images", group_args({paths[0]}, old_id, 1)));
  const uint64_t compare_id = call("begin_similar_grouping", Json::object(), "compare")->get<uint64_t>();
  const uint64_t current = call("begin_similar_grouping", Json::object())->get<uint64_t>();
  // Waiting: stray calls with the old id and with another window's id.
  for (uint64_t stale : {old_id, compare_id, current + 100}) {
    auto stray = call("group_similar_images", group_args(paths, stale, 2));
    ASSERT_FALSE(stray);
    EXPECT_EQ(stray.error(), texts::kInvalidJobId);
  }
  EXPECT_FALSE(call("begin_similar_grouping", Json::object())) << "the window's job is still there";
  // Running: a stray call while the job works leaves it to finish.
  Answers answers;
  Request run{"group_similar_images", group_args(paths, current, 3, {{"algorithm", "dHash"}}), "main", answers.reply()};
  ASSERT_TRUE(dispatch_command(d_, run));
  for (int i = 0; i < 60000 && progress_on(3).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto stray = call("group_similar_images", group_args(paths, old_id, 4));
  ASSERT_FALSE(stray);
  EXPECT_EQ(stray.error(), texts::kInvalidJobId);
  ASSERT_TRUE(answers.wait_for(1));
  {
    std::lock_guard lock(answers.m);
    ASSERT_TRUE(answers.got.at(0)) << answers.got.at(0).error();
    EXPECT_EQ(answers.got.at(0)->size(), 3u) << "three groups of eight";
  }
  EXPECT_EQ(progress_on(3).back(), 100);
  EXPECT_TRUE(progress_on(2).empty());
  EXPECT_TRUE(progress_on(4).empty());
  // The compare window's job was not touched either.
  auto theirs = call("group_similar_images", group_args({paths[0]}, compare_id, 5), "compare");
  EXPECT_TRUE(theirs) << theirs.error();
}

TEST_F(SimilarityCommands, ArgumentErrorsNameTheKey) {
  const uint64_t id = call("begin_similar_grouping", Json::object())->get<uint64_t>();
  Json args = group_args({}, id, 1, {{"threshold", "high"}});
  auto r = call("group_similar_images", args);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("threshold"), std::string::npos) << r.error();
  args = group_args({}, id, 1);
  args.erase("jobId");
  r = call("group_similar_images", args);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("jobId"), std::string::npos) << r.error();
  // Argument errors come before anything else: the job is still there to run.
  auto ok = call("group_similar_images", group_args({}, id, 2));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, Json::array());
}

TEST_F(SimilarityCommands, SavedGroupsThroughTheCommands) {
  const Json groups = Json::array({Json::array({"/p/a.jpg", "/p/b.jpg"})});
  const Json where = {{"folder", photos_.native()}, {"includeSubfolders", false}, {"fingerprint", "fp"}};
  Json save = where;
  save["groups"] = groups;
  auto saved = call("save_similar_groups", save);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(saved->is_null());
  EXPECT_EQ(*call("load_similar_groups", where), groups);
  Json other = where;
  other["fingerprint"] = "changed";
  EXPECT_EQ(*call("load_similar_groups", other), Json::array());
  {
    auto flags = update_state()->flags.lock();
    (*flags)->preparing = true;
  }
  save["groups"] = Json::array();
  auto refused = call("save_similar_groups", save);
  ASSERT_FALSE(refused);
  EXPECT_EQ(*call("load_similar_groups", where), groups) << "loading takes no guard";
  reset_preparation();
  ASSERT_TRUE(call("save_similar_groups", save));
  EXPECT_EQ(*call("load_similar_groups", where), Json::array());
}

}  // namespace
}  // namespace tarvilo::similarity
