// The embedding caches, the pipeline over them and the cosine modes of the
// grouping run: the shipped feature model over generated scenes and bursts
// of real photographs, the transformer's stand-in.
#include <gtest/gtest.h>

#include "core/atomic_file.h"
#include "similarity/embedding_pipeline.h"
#include "similarity/grouping.h"
#include "similarity/texts.h"
#include "photo_bursts.h"
#include "similarity_test_util.h"

namespace tarvilo::testing {
namespace {

using similarity::AiEmbeddingCache;
using similarity::EmbeddingModel;

const fs::path kFeatureModel = TARVILO_FEATURE_MODEL;
const fs::path kVitModel = fs::path(TARVILO_BINARY_DIR) / "models" / "vit_standin_small.onnx";

class EmbeddingRuns : public SimilarityTest {
 protected:
  void SetUp() override {
    SimilarityTest::SetUp();
    similarity::set_model_path_for_tests(EmbeddingModel::MobileNetV3, kFeatureModel);
    similarity::set_model_path_for_tests(EmbeddingModel::DinoV2Small, kVitModel);
  }
  void TearDown() override {
    similarity::reset_model_paths_for_tests();
    SimilarityTest::TearDown();
  }
  fs::path cache_file(EmbeddingModel model) const {
    return photos_ / "tarvilo" / std::string(similarity::model_info(model).cache_file);
  }
  std::vector<std::optional<std::vector<float>>> embed(const std::vector<fs::path>& paths,
                                                       EmbeddingModel model = EmbeddingModel::MobileNetV3,
                                                       ProgressLog* log = nullptr, CancelFlag cancel = nullptr) {
    similarity::ProgressReporter reporter(log ? log->callback() : nullptr, cancel);
    return similarity::embedding_grouping(paths, model, reporter);
  }
  void write_cache_text(EmbeddingModel model, const std::string& text) {
    fs::create_directories(cache_file(model).parent_path());
    fixtures::write_file(cache_file(model), Bytes(text.begin(), text.end()));
  }
};

TEST(EmbeddingCacheFile, PrettyTextWithShortestFloatsReadsBack) {
  AiEmbeddingCache cache;
  cache.embedding_dim = 576;
  cache.preprocess_version = 2;
  cache.entries["a \"b\".jpg"] = {1700000000, {0.1f, -1.0f, 3.4028235e38f}};
  const std::string text = similarity::embedding_cache_to_text(cache);
  EXPECT_EQ(text,
            "{\n  \"embeddingDim\": 576,\n  \"preprocessVersion\": 2,\n  \"entries\": {\n    \"a \\\"b\\\".jpg\": {\n"
            "      \"mtime\": 1700000000,\n      \"embedding\": [\n        0.1,\n        -1,\n        3.4028235e+38\n"
            "      ]\n    }\n  }\n}");
  auto back = similarity::embedding_cache_from_text(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->entries.at("a \"b\".jpg").embedding, cache.entries.at("a \"b\".jpg").embedding);
  EXPECT_EQ(back->embedding_dim, 576u);
  // Missing header keys read as 0, other keys are ignored; missing entry keys
  // and trailing text are refused.
  auto bare = similarity::embedding_cache_from_text(R"({"entries": {}, "other": 1})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->embedding_dim, 0u);
  for (const char* bad : {R"({"embeddingDim": 576})", R"({"entries": {"a": {"mtime": 1}}})",
                          R"({"entries": {"a": {"embedding": []}}})", R"({"entries": {}} x)",
                          R"({"entries": {"a": {"mtime": -1, "embedding": []}}})"})
    EXPECT_FALSE(similarity::embedding_cache_from_text(bad)) << bad;
}

TEST_F(EmbeddingRuns, ValidityRuleOfALoadedCache) {
  struct Case {
    const char* header;
    bool with_entry;
    bool used;
  } cases[] = {
      {R"("embeddingDim": 512, "preprocessVersion": 3,)", true, false},
      {R"("embeddingDim": 576, "preprocessVersion": 1,)", true, false},
      // Vectors of the generated network that was shipped before.
      {R"("embeddingDim": 576, "preprocessVersion": 2,)", true, false},
      {R"("preprocessVersion": 3,)", true, true},
      {R"("embeddingDim": 576, "preprocessVersion": 7,)", false, true},
      {R"("embeddingDim": 576, "preprocessVersion": 3,)", true, true},
  };
  for (const auto& c : cases) {
    const std::string entries = c.with_entry ? R"("x.jpg": {"mtime": 5, "embedding": [1]})" : "";
    write_cache_text(EmbeddingModel::MobileNetV3, std::string("{") + c.header + R"("entries": {)" + entries + "}}");
    const auto cache = similarity::load_embedding_cache(photos_, EmbeddingModel::MobileNetV3);
    EXPECT_EQ(cache.entries.size(), c.with_entry && c.used ? 1u : 0u) << c.header;
  }
}

TEST_F(EmbeddingRuns, SecondRunRunsNoModelAndSubsetsDropOthers) {
  const std::vector<fs::path> paths = {scene("a.jpg", 1), scene("b.jpg", 2), scene("c.jpg", 3)};
  const auto first = embed(paths);
  for (const auto& v : first) ASSERT_TRUE(v && v->size() == 576);
  ASSERT_TRUE(fs::exists(cache_file(EmbeddingModel::MobileNetV3)));
  EXPECT_EQ(similarity::plan_cache_stats(EmbeddingModel::MobileNetV3).keys, 0u);  // released after the run

  // A model that cannot run proves the second run uses the cache only.
  const auto text = read_file(cache_file(EmbeddingModel::MobileNetV3));
  similarity::set_model_path_for_tests(EmbeddingModel::MobileNetV3, photo("broken.onnx", {1, 2, 3}));
  ProgressLog log;
  const auto second = embed(paths, EmbeddingModel::MobileNetV3, &log);
  EXPECT_EQ(second, first);
  EXPECT_EQ(log.sent, std::vector<int>{70});
  EXPECT_EQ(read_file(cache_file(EmbeddingModel::MobileNetV3)), text);

  // The other model's file is its own.
  similarity::set_model_path_for_tests(EmbeddingModel::MobileNetV3, kFeatureModel);
  const auto dino = embed({paths[0]}, EmbeddingModel::DinoV2Small);
  ASSERT_TRUE(dino[0] && dino[0]->size() == 384);
  EXPECT_EQ(read_file(cache_file(EmbeddingModel::MobileNetV3)), text);

  // A subset drops the vectors of the folder's other photos.
  embed({paths[1]});
  const auto cache = similarity::load_embedding_cache(photos_, EmbeddingModel::MobileNetV3);
  ASSERT_EQ(cache.entries.size(), 1u);
  EXPECT_TRUE(cache.entries.contains("b.jpg"));
}

TEST_F(EmbeddingRuns, LegacyDataFolderIsReadAndTheCurrentOneWritten) {
  const fs::path a = scene("a.jpg", 1), b = scene("b.jpg", 2);
  const auto first = embed({a, b});
  ASSERT_TRUE(first[0] && first[1]);
  fs::create_directories(photos_ / "lenscradle");
  fs::rename(cache_file(EmbeddingModel::MobileNetV3),
             photos_ / "lenscradle" / std::string(similarity::model_info(EmbeddingModel::MobileNetV3).cache_file));
  fs::remove_all(photos_ / "tarvilo");
  // The legacy file is used (a broken model proves it) and, after a change,
  // the current data folder gets the file.
  similarity::set_model_path_for_tests(EmbeddingModel::MobileNetV3, photo("broken.onnx", {1}));
  const auto second = embed({a});
  EXPECT_EQ(second[0], first[0]);
  EXPECT_TRUE(fs::exists(cache_file(EmbeddingModel::MobileNetV3)));
}

TEST_F(EmbeddingRuns, ChangedPhotoIsComputedAgainAndDotDotGetsNothing) {
  const fs::path a = scene("a.jpg", 1);
  const auto first = embed({a});
  fixtures::write_file(a, scene_jpeg(render_scene(9, 320, 240), 90));
  fs::last_write_time(a, fs::last_write_time(a) + std::chrono::seconds(5));
  const auto second = embed({a, photos_ / ".."});
  ASSERT_TRUE(first[0] && second[0]);
  EXPECT_NE(*first[0], *second[0]);
  EXPECT_FALSE(second[1]);
}

TEST_F(EmbeddingRuns, CancelDuringTheModelRunsSavesWhatWasComputed) {
  std::vector<fs::path> paths;
  for (int i = 0; i < 24; ++i) paths.push_back(scene("p" + std::to_string(i) + ".jpg", 100 + i));
  CancelFlag cancel = new_cancel_flag();
  similarity::ProgressReporter reporter(
      [&](uint8_t p) {
        if (p > 0) cancel->store(true);
      },
      cancel);
  similarity::embedding_grouping(paths, EmbeddingModel::MobileNetV3, reporter);
  const size_t saved = similarity::load_embedding_cache(photos_, EmbeddingModel::MobileNetV3).entries.size();
  EXPECT_GE(saved, 1u);
  EXPECT_LT(saved, paths.size());
  ProgressLog log;
  const auto all = embed(paths, EmbeddingModel::MobileNetV3, &log);
  for (const auto& v : all) EXPECT_TRUE(v);
  ASSERT_FALSE(log.sent.empty());
  EXPECT_EQ(log.sent.front(), int(saved * 70 / paths.size()));
}

// The cosine grouping run through the task, as the command runs it.
class CosineModes : public EmbeddingRuns {
 protected:
  Result<std::optional<similarity::Groups>> run(const std::vector<fs::path>& paths, const char* algorithm,
                                                uint32_t threshold) {
    similarity::SimilarGroupOptions o;
    o.algorithm = algorithm;
    o.threshold = threshold;
    return similarity::group_similar_images_task(paths, o, nullptr, nullptr);
  }
};

// Bursts of real photographs (wallpaper packages installed by scripts/setup):
// among them close-ups of green leaves and grass and of orange and yellow
// flowers, which look alike to a coarse measure.
class PhotoBursts : public CosineModes {
 protected:
  static constexpr std::string_view kPhotos[] = {"GreenMeadow.jpg", "Blinds.jpg",         "RainDrops.jpg",
                                                 "FreshFlower.jpg", "YellowFlower.jpg",   "Garden.jpg",
                                                 "aitzgorri_by_Aitzol_Berasategi.jpg",   "picosdeeuropa_by_Aitzol_Berasategi.jpg"};
  // One burst per photograph, its frames side by side as a camera writes them.
  std::vector<std::vector<fs::path>> write_bursts() {
    std::vector<std::vector<fs::path>> bursts;
    const auto all = wallpaper_photographs();
    for (auto name : kPhotos) {
      auto found = std::find_if(all.begin(), all.end(), [&](const fs::path& p) { return p.filename() == name; });
      if (found == all.end()) {
        ADD_FAILURE() << name << " is missing: scripts/setup installs the wallpaper packages";
        continue;
      }
      const codecs::Image photo = load_photograph(*found, 600);
      std::vector<fs::path> frames;
      for (const auto& frame : burst_frames()) {
        const std::string file = std::to_string(bursts.size()) + "_" + std::to_string(frames.size()) + ".jpg";
        frames.push_back(write(file, frame_jpeg(render_frame(photo, frame, 600, 400), frame)));
      }
      bursts.push_back(std::move(frames));
    }
    return bursts;
  }
  static std::vector<fs::path> flat(const std::vector<std::vector<fs::path>>& bursts) {
    std::vector<fs::path> all;
    for (const auto& b : bursts) all.insert(all.end(), b.begin(), b.end());
    return all;
  }
  static float dot(const std::vector<float>& a, const std::vector<float>& b) {
    float s = 0;
    for (size_t k = 0; k < a.size(); ++k) s += a[k] * b[k];
    return s;
  }
};

TEST_F(PhotoBursts, IdenticalPhotosAreAtCosineOneAndGroupedAtTheStrictestLimit) {
  const codecs::Image photo = load_photograph(wallpaper_photographs().at(0), 600);
  const auto bytes = frame_jpeg(render_frame(photo, burst_frames()[0], 600, 400), burst_frames()[0]);
  const std::vector<fs::path> paths = {write("a.jpg", bytes), write("b.jpg", bytes)};
  const auto v = embed(paths);
  ASSERT_TRUE(v[0] && v[1]);
  EXPECT_EQ(*v[0], *v[1]);
  EXPECT_NEAR(dot(*v[0], *v[0]), 1.0f, 1e-5f);
  auto groups = run(paths, "aiCosine", 99);
  ASSERT_TRUE(groups && *groups) << (groups ? "" : groups.error());
  EXPECT_EQ(**groups, (similarity::Groups{{paths[0].string(), paths[1].string()}}));
}

// At the precise mode's default limit (96) every frame joins its burst, also
// the ones with +/-1/3 EV and a turn of 1-1.5 degrees, and no two photographs
// share a group.
TEST_F(PhotoBursts, EveryBurstJoinedAndUnrelatedPhotographsApartAtTheDefaultLimit) {
  const auto bursts = write_bursts();
  ASSERT_EQ(bursts.size(), std::size(kPhotos));
  const auto paths = flat(bursts);
  auto groups = run(paths, "aiCosine", 96);
  ASSERT_TRUE(groups && *groups) << (groups ? "" : groups.error());
  // Compared by file name ("burst_frame.jpg"), which reads better on failure.
  std::vector<std::vector<std::string>> got, want;
  for (const auto& g : **groups) {
    got.emplace_back();
    for (const auto& p : g) got.back().push_back(fs::path(p).filename().string());
  }
  for (const auto& b : bursts) {
    want.emplace_back();
    for (const auto& p : b) want.back().push_back(p.filename().string());
  }
  EXPECT_EQ(got, want);

  // The margin on both sides of the limit, from the cached vectors.
  const auto v = embed(paths);
  float lowest_burst = 1, highest_other = -1;
  for (size_t i = 0; i < paths.size(); ++i)
    for (size_t j = i + 1; j < paths.size(); ++j) {
      ASSERT_TRUE(v[i] && v[j]);
      const float c = dot(*v[i], *v[j]);
      const bool same = i / burst_frames().size() == j / burst_frames().size();
      if (same)
        lowest_burst = std::min(lowest_burst, c);
      else
        highest_other = std::max(highest_other, c);
    }
  EXPECT_GT(lowest_burst, 0.96f);
  EXPECT_LT(highest_other, 0.96f);
}

// A file that is not the feature model gives no vector: the same network
// cut at its last layer runs but answers 1280 values, not 576, and a
// truncated copy of the shipped model does not load. The run then answers
// its failure text.
TEST_F(PhotoBursts, WrongOutputLengthAndTruncatedModelsAreRefused) {
  const std::vector<fs::path> paths = {scene("a.jpg", 1), scene("b.jpg", 2)};
  const auto model = read_file(kFeatureModel);
  ASSERT_TRUE(model);
  const std::vector<std::pair<std::string, fs::path>> cases = {
      {"1280 values", fs::path(TARVILO_BINARY_DIR) / "models" / "features_1280.onnx"},
      {"half", write("half.onnx", Bytes(model->begin(), model->begin() + long(model->size() / 2)))},
      {"all but one byte", write("short.onnx", Bytes(model->begin(), model->end() - 1))},
  };
  // The cut network does run: only its output's length refuses it.
  similarity::set_model_path_for_tests(EmbeddingModel::MobileNetV3, cases[0].second);
  std::vector<float> tensor(224 * 224 * 3, 0.0f);
  const auto out = similarity::run_model_tensor(EmbeddingModel::MobileNetV3, {224, 224}, tensor);
  similarity::release_model_plans(EmbeddingModel::MobileNetV3);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->values.size(), 1280u);
  const std::string want = std::string(similarity::texts::kEmbeddingFailedHead) + "2" +
                           std::string(similarity::texts::kNoneOfTail);
  for (const auto& [what, file] : cases) {
    similarity::set_model_path_for_tests(EmbeddingModel::MobileNetV3, file);
    fs::remove_all(photos_ / "tarvilo");
    auto r = run(paths, "aiCosine", 96);
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(r.error(), want) << what;
  }
}

TEST_F(CosineModes, MissingModelsAndUnreadablePhotosAnswerTheirTexts) {
  const std::vector<fs::path> broken = {photo("a.jpg", {1, 2}), photo("b.jpg", {3, 4})};
  auto none = run(broken, "aiCosine", 90);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), std::string(similarity::texts::kEmbeddingFailedHead) + "2" +
                              std::string(similarity::texts::kNoneOfTail));
  auto empty = run({}, "dinoV2SmallCosine", 90);
  ASSERT_TRUE(empty && *empty);
  EXPECT_TRUE((*empty)->empty());
  similarity::set_model_path_for_tests(EmbeddingModel::MobileNetV3, std::nullopt);
  similarity::set_model_path_for_tests(EmbeddingModel::DinoV2Small, std::nullopt);
  auto mobile = run({}, "aiCosine", 90);
  ASSERT_FALSE(mobile);
  EXPECT_EQ(mobile.error(), similarity::texts::kMobileNetMissing);
  auto dino = run({}, "dinoV2SmallCosine", 90);
  ASSERT_FALSE(dino);
  EXPECT_EQ(dino.error(), similarity::texts::kDinoMissing);
}

}  // namespace
}  // namespace tarvilo::testing
