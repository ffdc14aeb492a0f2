// The model run: input sizes, the tensor, output reduction and the models
// (the shipped feature model, the transformer's stand-in) through OpenCV's
// engine, also from six threads at once.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "imaging/codecs/codecs.h"
#include "similarity/analysis_input.h"
#include "similarity/embedding_model.h"
#include "similarity_test_util.h"

namespace tarvilo::testing {
namespace {

using similarity::EmbeddingModel;
using similarity::InputSize;

const fs::path kFeatureModel = TARVILO_FEATURE_MODEL;
const fs::path kVitModel = fs::path(TARVILO_BINARY_DIR) / "models" / "vit_standin_small.onnx";

void use_built_models() {
  similarity::set_model_path_for_tests(EmbeddingModel::MobileNetV3, kFeatureModel);
  similarity::set_model_path_for_tests(EmbeddingModel::DinoV2Small, kVitModel);
}

float dot(const std::vector<float>& a, const std::vector<float>& b) {
  float s = 0;
  for (size_t k = 0; k < a.size(); ++k) s += a[k] * b[k];
  return s;
}

float norm(const std::vector<float>& a) { return std::sqrt(dot(a, a)); }

TEST(ModelInput, SizesOfThePhotoShapes) {
  struct Case {
    uint32_t w, h;
    InputSize mobile, dino;
  } cases[] = {
      {1000, 1000, {224, 224}, {224, 224}},  // square
      {1500, 1000, {352, 224}, {336, 224}},  // 6000x4000 at 1/4: 10.5 rounds away from zero
      {1000, 1500, {224, 352}, {224, 336}},  // the same in portrait
      {4032, 3024, {288, 224}, {294, 224}},  // 4:3
      {1920, 1080, {384, 224}, {392, 224}},  // 16:9
      {10000, 1000, {448, 224}, {448, 224}},  // panorama
      {10, 10, {224, 224}, {224, 224}},      // scaled up
      {0, 0, {224, 224}, {224, 224}},        // nothing is divided by zero
  };
  for (const auto& c : cases) {
    EXPECT_EQ(similarity::model_input_size(EmbeddingModel::MobileNetV3, c.w, c.h), c.mobile) << c.w << "x" << c.h;
    EXPECT_EQ(similarity::model_input_size(EmbeddingModel::DinoV2Small, c.w, c.h), c.dino) << c.w << "x" << c.h;
  }
}

TEST(ModelInput, TensorIsPlanarRgbWithImageNetStatistics) {
  codecs::Image image{4, 2, 3, 8, {}, {}};
  for (int p = 0; p < 8; ++p) image.pixels.insert(image.pixels.end(), {255, 128, 0});
  auto t = similarity::model_input_tensor(image, {4, 2});
  ASSERT_EQ(t.size(), 24u);
  EXPECT_FLOAT_EQ(t[0], (1.0f - 0.485f) / 0.229f);
  EXPECT_FLOAT_EQ(t[8], (128 / 255.0f - 0.456f) / 0.224f);
  EXPECT_FLOAT_EQ(t[16], (0.0f - 0.406f) / 0.225f);
  // Shrinking averages: a 2x1 black/white picture becomes mid-grey.
  codecs::Image bw{2, 1, 1, 8, {0, 255}, {}};
  auto g = similarity::model_input_tensor(bw, {1, 1});
  EXPECT_NEAR(g[0], (128 / 255.0f - 0.485f) / 0.229f, 0.02f);
}

TEST(ModelOutput, ReductionAndItsRefusals) {
  using similarity::embedding_from_output;
  EXPECT_FALSE(embedding_from_output(EmbeddingModel::MobileNetV3, {1, 575}, std::vector<float>(575, 1)));
  auto zeros = embedding_from_output(EmbeddingModel::MobileNetV3, {1, 576}, std::vector<float>(576, 0));
  ASSERT_TRUE(zeros);
  EXPECT_EQ(*zeros, std::vector<float>(576, 0.0f));  // left as it is, not divided
  EXPECT_FALSE(embedding_from_output(EmbeddingModel::DinoV2Small, {1, 1, 384}, std::vector<float>(384, 1)));
  EXPECT_FALSE(embedding_from_output(EmbeddingModel::DinoV2Small, {1, 3, 383}, std::vector<float>(3 * 383, 1)));
  EXPECT_FALSE(embedding_from_output(EmbeddingModel::DinoV2Small, {3, 384}, std::vector<float>(3 * 384, 1)));
  // The class token is left out of the mean.
  std::vector<float> tokens(3 * 384, 0);
  tokens[0] = 100;        // class token
  tokens[384 + 1] = 2;    // token 1
  tokens[768 + 1] = 4;    // token 2
  auto v = embedding_from_output(EmbeddingModel::DinoV2Small, {1, 3, 384}, tokens);
  ASSERT_TRUE(v);
  EXPECT_FLOAT_EQ((*v)[0], 0);
  EXPECT_FLOAT_EQ((*v)[1], 1);
}

class BuiltModels : public SimilarityTest {
 protected:
  void SetUp() override {
    SimilarityTest::SetUp();
    use_built_models();
  }
  void TearDown() override {
    similarity::release_model_plans(EmbeddingModel::MobileNetV3);
    similarity::release_model_plans(EmbeddingModel::DinoV2Small);
    similarity::reset_model_paths_for_tests();
    SimilarityTest::TearDown();
  }
};

// Every input size of the size table gives the model's output form.
TEST_F(BuiltModels, EveryInputSizeGivesTheOutputForm) {
  struct Case {
    EmbeddingModel model;
    InputSize size;
  };
  std::vector<Case> cases;
  for (auto model : {EmbeddingModel::MobileNetV3, EmbeddingModel::DinoV2Small}) {
    const uint32_t step = model == EmbeddingModel::MobileNetV3 ? 32 : 14;
    for (uint32_t side = 224; side <= 448; side += step) {
      cases.push_back({model, {side, 224}});
      if (side != 224) cases.push_back({model, {224, side}});
    }
  }
  ASSERT_EQ(cases.size(), 15u + 33u);
  // Each size is a key of its own, so the sizes run side by side.
  std::vector<std::string> failures(cases.size());
  similarity::run_on_analysis_pool(cases.size(), [&](size_t k) {
    const Case& c = cases[k];
    const codecs::Image image = render_scene(k, c.size.width, c.size.height);
    const auto v = similarity::embed_image(c.model, image);
    const size_t want = c.model == EmbeddingModel::MobileNetV3 ? 576 : 384;
    if (similarity::model_input_size(c.model, image.width, image.height) != c.size || !v || v->size() != want ||
        std::abs(norm(*v) - 1.0f) > 1e-5f)
      failures[k] = std::to_string(int(c.model)) + ": " + std::to_string(c.size.width) + "x" +
                    std::to_string(c.size.height);
  });
  for (const auto& f : failures) EXPECT_EQ(f, "");
  EXPECT_EQ(similarity::plan_cache_stats(EmbeddingModel::MobileNetV3).keys, 15u);
  EXPECT_EQ(similarity::plan_cache_stats(EmbeddingModel::DinoV2Small).keys, 33u);
}

TEST_F(BuiltModels, SamePhotoGivesCosineOneAndBurstsStayCloserThanOtherScenes) {
  for (auto model : {EmbeddingModel::MobileNetV3, EmbeddingModel::DinoV2Small}) {
    const auto a = similarity::embed_image(model, render_scene(11, 640, 480));
    const auto a2 = similarity::embed_image(model, render_scene(11, 640, 480));
    const auto burst = similarity::embed_image(model, render_scene(11, 640, 480, {0.01, 0.0, 1.1, 7, 3}));
    const auto other = similarity::embed_image(model, render_scene(12, 640, 480));
    ASSERT_TRUE(a && a2 && burst && other);
    EXPECT_NEAR(dot(*a, *a2), 1.0f, 1e-5f);
    EXPECT_GT(dot(*a, *burst), dot(*a, *other));
  }
}

TEST_F(BuiltModels, PhotoFilesOfEveryKindAreDecoded) {
  const fs::path jpeg = scene("a.jpg", 3);
  const auto png_bytes = codecs::encode_png(render_scene(3, 320, 240));
  ASSERT_TRUE(png_bytes);
  fs::path png = photo("b.png", *png_bytes);
  fs::path png_named_jpeg = photo("c.jpg", *png_bytes);
  fs::path grey16 = photo("e.png", fixtures::make_png({64, 48, 2, 16}));
  fs::path broken = photo("d.jpg", {0xFF, 0xD8, 0x00});
  AnalysisContext context;
  similarity::ProgressReporter reporter(nullptr, nullptr);
  for (const auto& p : {jpeg, png, png_named_jpeg, grey16})
    EXPECT_TRUE(similarity::run_embedding_model(EmbeddingModel::MobileNetV3, p, context, reporter)) << p;
  EXPECT_FALSE(similarity::run_embedding_model(EmbeddingModel::MobileNetV3, broken, context, reporter));
  auto flag = new_cancel_flag();
  flag->store(true);
  similarity::ProgressReporter cancelled(nullptr, flag);
  EXPECT_FALSE(similarity::run_embedding_model(EmbeddingModel::MobileNetV3, jpeg, context, cancelled));
}

TEST_F(BuiltModels, MissingOrDamagedModelGivesNothingAndCachesNothing) {
  similarity::set_model_path_for_tests(EmbeddingModel::MobileNetV3, std::nullopt);
  EXPECT_FALSE(similarity::embed_image(EmbeddingModel::MobileNetV3, render_scene(1, 64, 64)));
  const fs::path damaged = photo("damaged.onnx", {1, 2, 3, 4});
  similarity::set_model_path_for_tests(EmbeddingModel::MobileNetV3, damaged);
  EXPECT_FALSE(similarity::embed_image(EmbeddingModel::MobileNetV3, render_scene(1, 64, 64)));
  EXPECT_EQ(similarity::plan_cache_stats(EmbeddingModel::MobileNetV3).keys, 0u);
}

// The shipped model is looked up beside the executable, never in the
// working folder.
TEST_F(BuiltModels, ShippedModelIsNotTakenFromTheWorkingFolder) {
  similarity::reset_model_paths_for_tests();
  fs::copy_file(kFeatureModel, photos_ / "mobilenetv3_features.onnx");
  const fs::path before = fs::current_path();
  fs::current_path(photos_);
  const auto found = similarity::model_path(EmbeddingModel::MobileNetV3);
  fs::current_path(before);
  if (found) {
    EXPECT_NE(fs::absolute(*found).parent_path(), photos_);
  }
  EXPECT_EQ(similarity::model_path(EmbeddingModel::MobileNetV3).has_value(),
            fs::exists(fs::read_symlink("/proc/self/exe").parent_path() / "resources" / "mobilenetv3_features.onnx"));
}

// A JPEG decodes at the smallest DCT scale that leaves twice the model input
// along both sides.
TEST(ModelInput, JpegScaleLeavesTwiceTheInput) {
  struct Case {
    uint32_t w, h;
    unsigned eighths;
  } cases[] = {
      {6000, 4000, 1},   // 750 x 500 for 352 x 224
      {4000, 6000, 1},   // portrait
      {3000, 2000, 2},   // 1/8 would leave 250 rows
      {1000, 1000, 4},   // 500 x 500
      {10000, 1000, 4},  // panorama: the short side decides
      {640, 480, 8},     // small: full size
      {0, 0, 8},
  };
  for (const auto& c : cases)
    for (auto model : {EmbeddingModel::MobileNetV3, EmbeddingModel::DinoV2Small})
      EXPECT_EQ(similarity::model_jpeg_eighths(model, c.w, c.h), c.eighths) << c.w << "x" << c.h;
}

// The smaller decode keeps the vectors: a photo decoded at the model's scale
// and at the former one (cover 1024) gives cosine of at least 0.99.
TEST_F(BuiltModels, SmallerDecodeKeepsTheVector) {
  const fs::path jpeg = scene("big.jpg", 21, {}, 3000, 2000, 90);
  AnalysisContext context;
  similarity::ProgressReporter reporter(nullptr, nullptr);
  const auto former = similarity::decode_for_analysis(jpeg, context, similarity::kModelDecodeTarget);
  ASSERT_TRUE(former);
  EXPECT_EQ(former->width, 1500u);
  for (auto model : {EmbeddingModel::MobileNetV3, EmbeddingModel::DinoV2Small}) {
    const auto now = similarity::run_embedding_model(model, jpeg, context, reporter);
    const auto then = similarity::embed_image(model, *former);
    ASSERT_TRUE(now && then);
    EXPECT_GE(dot(*now, *then), 0.99f) << int(model);
  }
}

// Six workers share one key: each runs a network of its own, never one
// network from two threads (OpenCV's networks are not safe for that).
TEST_F(BuiltModels, SixWorkersEachRunANetworkOfTheirOwn) {
  const codecs::Image image = render_scene(5, 448, 224);
  const auto reference = similarity::embed_image(EmbeddingModel::MobileNetV3, image);
  ASSERT_TRUE(reference);
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&] {
      for (int k = 0; k < 4; ++k) {
        auto v = similarity::embed_image(EmbeddingModel::MobileNetV3, image);
        if (!v || std::abs(dot(*v, *reference) - 1.0f) > 1e-5f) ++mismatches;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  const auto stats = similarity::plan_cache_stats(EmbeddingModel::MobileNetV3);
  EXPECT_EQ(stats.keys, 1u);
  EXPECT_GE(stats.networks, 1u);
  EXPECT_LE(stats.networks, 6u);
  similarity::release_model_plans(EmbeddingModel::MobileNetV3);
  EXPECT_EQ(similarity::plan_cache_stats(EmbeddingModel::MobileNetV3).keys, 0u);
}

}  // namespace
}  // namespace tarvilo::testing
