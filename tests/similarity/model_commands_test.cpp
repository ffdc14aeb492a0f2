// The model commands through the real dispatcher: status, the unknown-model
// refusal (case matters), the update guard, the download of this build (its
// size and digest settings) from a loopback HTTPS server, and the cancel slot
// emptied after every download.
#include <gtest/gtest.h>

#include "commands/command_table.h"
#include "commands/update_guard.h"
#include "similarity/commands.h"
#include "similarity/model_store.h"
#include "similarity_test_util.h"
#include "tests/support/dispatch_harness.h"
#include "tests/support/fake_shell.h"
#include "updater/tls_server.h"

namespace tarvilo::similarity {
namespace {

using tarvilo::testing::Answers;
namespace fs = std::filesystem;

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

TEST_F(ModelCommands, DownloadRefusesDuringAnUpdate) {
  {
    auto flags = update_state()->flags.lock();
    ASSERT_TRUE(flags);
    (*flags)->preparing = true;
  }
  auto refused = call("download_ai_model", download_args("dinov2Small"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "更新準備中のため操作できません");
  reset_preparation();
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

// The command as this build runs it (the build's size and digest
// settings; the default build names no digest), sent to a loopback server
// with a certificate authority of the test's own: a body of exactly the
// build's size becomes the model, one byte more or less is refused with the
// size texts and leaves nothing behind.
class ModelCommandDownload : public ModelCommands {
 protected:
  void SetUp() override {
    ModelCommands::SetUp();
    const fs::path ca = fixtures::temp_dir("model-command-ca") / "ca.pem";
    server_ = std::make_unique<tarvilo::testing::TlsServer>(ca);
    route_downloads_for_tests(DownloadRoute{server_->url("/model.onnx"), ca.string()});
    std::error_code ec;
    fs::remove_all(tarvilo::testing::test_models_folder(), ec);
  }
  void TearDown() override {
    route_downloads_for_tests(std::nullopt);
    std::error_code ec;
    fs::remove_all(tarvilo::testing::test_models_folder(), ec);
    ModelCommands::TearDown();
  }
  // A download of 88 MB through TLS takes what it takes on a loaded
  // machine: waits for the answer however long it is.
  Result<Json> download() {
    Answers answers;
    Request r{"download_ai_model", download_args("dinov2Small"), "main", answers.reply()};
    EXPECT_TRUE(dispatch_command(d_, r));
    std::unique_lock lock(answers.m);
    answers.cv.wait(lock, [&] { return !answers.got.empty(); });
    return answers.got.at(0);
  }
  std::vector<int> progress() {
    std::vector<int> sent;
    for (const auto& m : shell_.channel_messages) sent.push_back(m.message.get<int>());
    shell_.channel_messages.clear();
    return sent;
  }
  fs::path model_file() const { return tarvilo::testing::test_models_folder() / "dinov2_small.onnx"; }
  std::unique_ptr<tarvilo::testing::TlsServer> server_;
};

TEST_F(ModelCommandDownload, ExactSizeCompletesOtherSizesAreRefused) {
  const ModelSpec& spec = dinov2_small_spec();
  std::string body(spec.size, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = char((i * 2654435761u) >> 13);
  const bool digest_set = !spec.sha256.empty();
  struct Case {
    std::string body;
    std::string error;  // empty: the model arrives
  } cases[] = {
      {body + "x", "モデルのサイズが想定と異なります"},
      {body.substr(0, body.size() - 1), "ダウンロードしたモデルの検証に失敗しました（内容が一致しません）"},
      // Only a build with a digest can tell this body is not the model.
      {body, digest_set ? "ダウンロードしたモデルの検証に失敗しました（内容が一致しません）" : ""},
  };
  for (const auto& c : cases) {
    server_->set("/model.onnx", {200, c.body, ""});
    auto r = download();
    const std::vector<int> sent = progress();
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, Json(nullptr));
      EXPECT_EQ(fs::file_size(model_file()), spec.size);
      ASSERT_FALSE(sent.empty());
      EXPECT_GE(sent.front(), 1);
      EXPECT_EQ(sent.back(), 100);
      EXPECT_TRUE(std::is_sorted(sent.begin(), sent.end()));
      auto status = call("get_ai_model_status", Json{{"model", "dinov2Small"}});
      ASSERT_TRUE(status);
      EXPECT_EQ((*status)["downloaded"], true);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      EXPECT_FALSE(fs::exists(model_file()));
      EXPECT_FALSE(fs::exists(model_file().string() + ".part"));
    }
  }
  auto slot = download_->cancel.lock();
  ASSERT_TRUE(slot);
  EXPECT_FALSE((*slot)->has_value());
}

}  // namespace
}  // namespace tarvilo::similarity
