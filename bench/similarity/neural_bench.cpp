// Embeddings per second over generated 24-megapixel JPEGs on all cores (the
// analysis pool of at most six threads), for the shipped feature model and
// for the stand-in of the downloadable model at its real size (12 blocks,
// 384 wide). For scale, the same run times the default hash mode (dHash) over
// the same files, the peer inside the program.
//
// usage: neural_bench [--dir D] [--photos N] [--no-vit]
//   D defaults to $TMPDIR/tarvilo-neural-bench; the photos are generated once
//   and reused. Every timed run starts without cached vectors or hashes.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/fixtures.h"
#include "scenes.h"
#include "similarity/analysis_input.h"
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

// One thread, 20 photos: where a photo's time goes.
void breakdown(const std::vector<fs::path>& paths) {
  double decode = 0, model = 0, vit = 0, tensor = 0;
  const size_t k = std::min<size_t>(20, paths.size());
  for (size_t i = 0; i < k; ++i) {
    AnalysisContext context{};
    std::optional<codecs::Image> image;
    decode += timed([&] { image = decode_for_analysis(paths[i], context, kModelDecodeTarget); });
    if (!image) continue;
    tensor += timed([&] {
      (void)model_input_tensor(*image, model_input_size(EmbeddingModel::MobileNetV3, image->width, image->height));
    });
    model += timed([&] { (void)embed_image(EmbeddingModel::MobileNetV3, *image); });
    vit += timed([&] { (void)embed_image(EmbeddingModel::DinoV2Small, *image); });
  }
  std::printf("one thread, per photo: decode at 1/4 %.1f ms, feature model %.1f ms (of which resize "
              "and tensor %.1f ms), ViT stand-in %.1f ms\n", decode * 1000 / k, model * 1000 / k, tensor * 1000 / k,
              vit * 1000 / k);
  release_model_plans(EmbeddingModel::MobileNetV3);
  release_model_plans(EmbeddingModel::DinoV2Small);
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  fs::path dir = fs::path(tmp ? tmp : "/tmp") / "tarvilo-neural-bench";
  size_t n = 200;
  bool vit = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--dir" && i + 1 < argc) dir = argv[++i];
    else if (a == "--photos" && i + 1 < argc) n = std::stoul(argv[++i]);
    else if (a == "--no-vit") vit = false;
    else {
      std::fprintf(stderr, "usage: neural_bench [--dir D] [--photos N] [--no-vit]\n");
      return 2;
    }
  }
  const fs::path bin(TARVILO_BINARY_DIR);
  set_model_path_for_tests(EmbeddingModel::MobileNetV3, fs::path(TARVILO_FEATURE_MODEL));
  set_model_path_for_tests(EmbeddingModel::DinoV2Small, bin / "models" / "vit_standin_full.onnx");
  const auto paths = corpus(dir, n);
  breakdown(paths);
  std::printf("analysis pool: %u threads on %u cores\n", analysis_pool_size(), std::thread::hardware_concurrency());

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
