// Embeddings per second over generated 24-megapixel JPEGs on all cores (the
// analysis pool of at most six threads), for the shipped feature model and
// for the stand-in of the downloadable model at its real size (12 blocks,
// 384 wide). For scale, the same run times the default hash mode (dHash) over
// the same files, the peer inside the program.
//
// usage: neural_bench [--dir D] [--photos N] [--no-vit] [--model FILE]
//   D defaults to $TMPDIR/tarvilo-neural-bench; the photos are generated once
//   and reused. Every timed run starts without cached vectors or hashes.
//   --model times another feature model file in place of the shipped one.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/timing.h"
#include "fixtures/fixtures.h"
#include "scenes.h"
#include "similarity/analysis_input.h"
#include "similarity/core.h"
#include "similarity/embedding_model.h"
#include "similarity/embedding_pipeline.h"
#include "similarity/hash_pipeline.h"

using namespace tarvilo;
using namespace tarvilo::similarity;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

std::vector<fs::path> corpus(const fs::path& dir, size_t n) {
  fs::create_directories(dir);
  std::vector<fs::path> paths(n);
  std::vector<size_t> missing;
  for (size_t i = 0; i < n; ++i) {
    paths[i] = dir / ("photo" + std::to_string(i) + ".jpg");
    if (!fs::exists(paths[i])) missing.push_back(i);
  }
  if (!missing.empty()) std::printf("generating %zu photos of 6000x4000 in %s\n", missing.size(), dir.c_str());
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency()); ++t)
    pool.emplace_back([&] {
      for (size_t k; (k = next.fetch_add(1)) < missing.size();) {
        const size_t i = missing[k];
        // Bursts of four among unrelated scenes.
        testing::SceneShot shot;
        shot.shift_x = 0.004 * double(i % 4);
        shot.noise_seed = uint32_t(i);
        fixtures::write_file(paths[i], testing::scene_jpeg(testing::render_scene(i / 4, 6000, 4000, shot), 90));
      }
    });
  for (auto& th : pool) th.join();
  return paths;
}

void drop_caches(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir / "tarvilo", ec);
  fs::remove_all(dir / "lenscradle", ec);
}

double timed(const std::function<void()>& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void report(const char* what, size_t n, size_t got, double seconds) {
  std::printf("%-34s %4zu photos (%zu with a value) in %7.2f s = %7.1f photos/s\n", what, n, got, seconds,
              double(n) / seconds);
}

std::optional<codecs::Image> decode_former(const fs::path& path, AnalysisContext& context) {
  return decode_for_analysis(path, context, kModelDecodeTarget);
}

std::optional<codecs::Image> decode_now(const fs::path& path, AnalysisContext& context, EmbeddingModel model) {
  return decode_for_analysis(path, context, [model](uint32_t w, uint32_t h) { return model_jpeg_eighths(model, w, h); });
}

float cosine(const std::vector<float>& a, const std::vector<float>& b) {
  float s = 0;
  for (size_t k = 0; k < a.size(); ++k) s += a[k] * b[k];
  return s;
}

// One thread, 20 photos: where a photo's time goes, at the former DCT scale
// (cover 1024: 1/4 for 6000 pixels) and at the model's (1/8); and how close
// the vectors of the two decodes are (each photo with itself).
void breakdown(const std::vector<fs::path>& paths, bool vit) {
  double decode_old = 0, decode_new = 0, model_old = 0, model_new = 0, vit_time = 0, tensor = 0;
  float worst_feature = 1, worst_vit = 1;
  const size_t k = std::min<size_t>(20, paths.size());
  for (size_t i = 0; i < k; ++i) {
    AnalysisContext context;
    std::optional<codecs::Image> old_image, new_image;
    decode_old += timed([&] { old_image = decode_former(paths[i], context); });
    decode_new += timed([&] { new_image = decode_now(paths[i], context, EmbeddingModel::MobileNetV3); });
    if (!old_image || !new_image) continue;
    tensor += timed([&] {
      (void)model_input_tensor(*new_image, model_input_size(EmbeddingModel::MobileNetV3, new_image->width,
                                                            new_image->height));
    });
    std::optional<std::vector<float>> a, b;
    model_old += timed([&] { a = embed_image(EmbeddingModel::MobileNetV3, *old_image); });
    model_new += timed([&] { b = embed_image(EmbeddingModel::MobileNetV3, *new_image); });
    if (a && b) worst_feature = std::min(worst_feature, cosine(*a, *b));
    if (vit && i < 4) {
      std::optional<std::vector<float>> c, d;
      vit_time += timed([&] { c = embed_image(EmbeddingModel::DinoV2Small, *new_image); });
      d = embed_image(EmbeddingModel::DinoV2Small, *old_image);
      if (c && d) worst_vit = std::min(worst_vit, cosine(*c, *d));
    }
  }
  std::printf("one thread, per photo: decode at 1/4 %.1f ms, at 1/8 %.1f ms; feature model after the 1/4 decode "
              "%.1f ms, after the 1/8 decode %.1f ms (of which resize and tensor %.1f ms)\n",
              decode_old * 1000 / k, decode_new * 1000 / k, model_old * 1000 / k, model_new * 1000 / k,
              tensor * 1000 / k);
  std::printf("lowest cosine of a photo with itself decoded at 1/4 and at 1/8: feature model %.5f", worst_feature);
  if (vit) std::printf(", ViT stand-in %.5f (4 photos; %.0f ms per photo)", worst_vit, vit_time * 1000 / 4);
  std::printf("\n");
  release_model_plans(EmbeddingModel::MobileNetV3);
  release_model_plans(EmbeddingModel::DinoV2Small);
}

// The per-photo work of an uncached run on the analysis pool (decode, model,
// vector) with the former and the present decode, side by side.
void decode_scales(const std::vector<fs::path>& paths) {
  for (bool former : {true, false}) {
    std::atomic<size_t> got{0};
    const double s = timed([&] {
      run_on_analysis_pool(paths.size(), [&](size_t i) {
        AnalysisContext context;
        auto image = former ? decode_former(paths[i], context) : decode_now(paths[i], context, EmbeddingModel::MobileNetV3);
        if (image && embed_image(EmbeddingModel::MobileNetV3, *image)) ++got;
      });
    });
    report(former ? "feature model, decode 1/4 (former)" : "feature model, decode 1/8 (now)", paths.size(),
           got.load(), s);
  }
  release_model_plans(EmbeddingModel::MobileNetV3);
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  fs::path dir = fs::path(tmp ? tmp : "/tmp") / "tarvilo-neural-bench";
  size_t n = 200;
  bool vit = true;
  fs::path model(TARVILO_FEATURE_MODEL);
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--dir" && i + 1 < argc) dir = argv[++i];
    else if (a == "--photos" && i + 1 < argc) n = std::stoul(argv[++i]);
    else if (a == "--no-vit") vit = false;
    else if (a == "--model" && i + 1 < argc) model = argv[++i];
    else {
      std::fprintf(stderr, "usage: neural_bench [--dir D] [--photos N] [--no-vit] [--model FILE]\n");
      return 2;
    }
  }
  const fs::path bin(TARVILO_BINARY_DIR);
  std::printf("feature model %s, load average %s\n", model.c_str(), bench::load_average().c_str());
  set_model_path_for_tests(EmbeddingModel::MobileNetV3, model);
  set_model_path_for_tests(EmbeddingModel::DinoV2Small, bin / "models" / "vit_standin_full.onnx");
  const auto paths = corpus(dir, n);
  breakdown(paths, vit);
  std::printf("analysis pool: %u threads on %u cores\n", analysis_pool_size(), std::thread::hardware_concurrency());
  decode_scales(paths);

  auto count = [](const auto& values) {
    size_t c = 0;
    for (const auto& v : values) c += v.has_value();
    return c;
  };
  {
    drop_caches(dir);
    ProgressReporter reporter(nullptr, nullptr);
    HashResults r;
    const double s = timed([&] { r = hash_grouping(paths, SimilarityAlgorithm::dHash, 8, reporter); });
    report("dHash (hash mode, for scale)", n, r.count, s);
  }
  {
    drop_caches(dir);
    ProgressReporter reporter(nullptr, nullptr);
    std::vector<std::optional<std::vector<float>>> r;
    const double s = timed([&] { r = embedding_grouping(paths, EmbeddingModel::MobileNetV3, reporter); });
    report("feature model (aiCosine)", n, count(r), s);
    const double warm = timed([&] { r = embedding_grouping(paths, EmbeddingModel::MobileNetV3, reporter); });
    report("feature model, cached vectors", n, count(r), warm);
  }
  if (vit) {
    drop_caches(dir);
    ProgressReporter reporter(nullptr, nullptr);
    std::vector<std::optional<std::vector<float>>> r;
    const double s = timed([&] { r = embedding_grouping(paths, EmbeddingModel::DinoV2Small, reporter); });
    report("ViT stand-in 12x384 (dinoV2Small)", n, count(r), s);
  }
  drop_caches(dir);
  return 0;
}
