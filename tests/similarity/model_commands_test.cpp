// The model commands through the real dispatcher: status, the unknown-model
// refusal (case matters), the update guard, a build without the download's
// settings, and the cancel slot emptied after every download.
#include <gtest/gtest.h>

#include "commands/command_table.h"
#include "commands/update_guard.h"
#include "similarity/commands.h"
#include "similarity/model_store.h"
#include "similarity_test_util.h"
#include "tests/support/dispatch_harness.h"
#include "tests/support/fake_shell.h"

namespace tarvilo::similarity {
namespace {

using tarvilo::testing::Answers;

class ModelCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    d_.shell = &shell_;
    d_.states.manage(std::make_shared<SimilarityJobs>());
    d_.states.manage(download_);
    register_similarity_commands(d_.table);
  }
  void TearDown() override { reset_preparation(); }
  Result<Json> call(const std::string& name, Json args) {
    Answers answers;
    Request r{name, std::move(args), "main", answers.reply()};
    EXPECT_TRUE(dispatch_command(d_, r));
    EXPECT_TRUE(answers.wait_for(1));
    std::lock_guard lock(answers.m);
    return answers.got.at(0);
  }
  Json download_args(const std::string& model) { return Json{{"model", model}, {"onProgress", {{"__channel__", 1}}}}; }

  tarvilo::testing::FakeShell shell_{{"main"}};
  std::shared_ptr<AiModelDownload> download_ = std::make_shared<AiModelDownload>();
  Dispatcher d_;
};

TEST_F(ModelCommands, StatusAndUnknownModels) {
  auto status = call("get_ai_model_status", Json{{"model", "dinov2Small"}});
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->dump(), R"({"downloaded":false,"sizeBytes":)" + std::to_string(dinov2_small_spec().size) + "}");
  for (const char* id : {"DINOv2Small", "mobilenet", ""}) {
    auto s = call("get_ai_model_status", Json{{"model", id}});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "不明なモデルです");
    auto d = call("download_ai_model", download_args(id));
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), "不明なモデルです");
  }
  EXPECT_TRUE(call("cancel_ai_model_download", Json::object()));
}

TEST_F(ModelCommands, DownloadRefusesDuringAnUpdateAndWithoutBuildSettings) {
  {
    auto flags = update_state()->flags.lock();
    ASSERT_TRUE(flags);
    (*flags)->preparing = true;
  }
  auto refused = call("download_ai_model", download_args("dinov2Small"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "更新準備中のため操作できません");
  reset_preparation();
  if (dinov2_small_spec().sha256.empty()) {
    auto unset = call("download_ai_model", download_args("dinov2Small"));
    ASSERT_FALSE(unset);
    EXPECT_EQ(unset.error(), "このビルドにはモデルの検証用ダイジェストが設定されていません");
  }
  auto slot = download_->cancel.lock();
  ASSERT_TRUE(slot);
  EXPECT_FALSE((*slot)->has_value());
}

TEST_F(ModelCommands, ASecondDownloadIsRefusedAndTheRunningOneStaysCancellable) {
  // A download from another window holds the slot.
  CancelFlag running = new_cancel_flag();
  {
    auto slot = download_->cancel.lock();
    ASSERT_TRUE(slot);
    **slot = running;
  }
  auto second = call("download_ai_model", download_args("dinov2Small"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "AIモデルは既にダウンロード中です");
  {
    auto slot = download_->cancel.lock();
    ASSERT_TRUE(slot);
    ASSERT_TRUE((*slot)->has_value());
    EXPECT_EQ(***slot, running);
  }
  EXPECT_TRUE(call("cancel_ai_model_download", Json::object()));
  EXPECT_TRUE(running->load());
}

}  // namespace
}  // namespace tarvilo::similarity
