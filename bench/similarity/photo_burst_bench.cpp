// Grouping quality on real photographs: every photograph of the wallpaper
// packages (tests/similarity/photo_bursts.h) shot as a burst of ten frames
// (moved, zoomed, turned by 1-1.5 degrees, +/-1/3 EV, re-encoded, and two
// that combine a movement with a turn or an exposure change), the bursts side
// by side as a camera writes them. Scores the "precise" mode (aiCosine,
// threshold 96) and the "standard" mode (dHash, size 8, threshold 14) pair by
// pair, tells for each kind of frame how often it joined its burst's first
// frame and how close it came to the limit, and prints the cosine
// similarities of burst pairs against those of unrelated pairs.
//
// usage: photo_burst_bench [--dir D] [--model FILE] [--thresholds 90,96,...]
//   D defaults to $TMPDIR/tarvilo-photo-bursts; the frames are written once
//   and reused. --model scores another feature model file in place of the
//   shipped one.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/fixtures.h"
#include "photo_bursts.h"
#include "similarity/embedding_model.h"
#include "similarity/embedding_pipeline.h"
#include "similarity/grouping.h"
#include "similarity/hash_pipeline.h"

using namespace tarvilo;
using namespace tarvilo::similarity;
namespace fs = std::filesystem;

namespace {

constexpr uint32_t kWidth = 1800, kHeight = 1200;

struct Frame {
  fs::path path;
  int burst;
  size_t kind;  // index into burst_frames()
};

std::vector<Frame> frames_in(const fs::path& dir) {
  const auto photos = testing::wallpaper_photographs();
  const auto& kinds = testing::burst_frames();
  fs::create_directories(dir);
  std::vector<Frame> frames;
  for (size_t b = 0; b < photos.size(); ++b) {
    std::optional<codecs::Image> photo;
    for (size_t k = 0; k < kinds.size(); ++k) {
      char name[64];
      std::snprintf(name, sizeof name, "burst%02zu_%zu.jpg", b, k);
      const fs::path path = dir / name;
      if (!fs::exists(path)) {
        if (!photo) photo = testing::load_photograph(photos[b], kWidth);
        fixtures::write_file(path, testing::frame_jpeg(testing::render_frame(*photo, kinds[k], kWidth, kHeight), kinds[k]));
      }
      frames.push_back({path, int(b), k});
    }
  }
  return frames;
}

struct Score {
  size_t true_pairs = 0, predicted = 0, correct = 0;
  std::vector<size_t> joined;  // per kind: frames grouped with their burst's first frame
  double precision() const { return predicted ? double(correct) / double(predicted) : 1.0; }
  double recall() const { return true_pairs ? double(correct) / double(true_pairs) : 1.0; }
};

Score score(const std::vector<Frame>& frames, const Groups& groups) {
  const size_t kinds = testing::burst_frames().size();
  Score s;
  s.joined.assign(kinds, 0);
  std::map<std::string, const Frame*> by_path;
  std::map<int, size_t> sizes;
  for (const auto& f : frames) {
    by_path[f.path.string()] = &f;
    ++sizes[f.burst];
  }
  for (const auto& [b, n] : sizes) s.true_pairs += n * (n - 1) / 2;
  for (const auto& g : groups) {
    for (size_t i = 0; i < g.size(); ++i)
      for (size_t j = i + 1; j < g.size(); ++j) {
        ++s.predicted;
        if (by_path[g[i]]->burst == by_path[g[j]]->burst) ++s.correct;
      }
    for (const auto& p : g) {
      const Frame* f = by_path[p];
      const bool with_first = std::any_of(g.begin(), g.end(), [&](const std::string& q) {
        return by_path[q]->burst == f->burst && by_path[q]->kind == 0;
      });
      if (with_first) ++s.joined[f->kind];
    }
  }
  return s;
}

void print_score(const std::string& what, const Score& s, size_t bursts) {
  std::printf("%-28s precision %.3f  recall %.3f  (%zu of %zu burst pairs, %zu pairs grouped)\n", what.c_str(),
              s.precision(), s.recall(), s.correct, s.true_pairs, s.predicted);
  std::printf("%-28s", "  joined the first frame:");
  const auto& kinds = testing::burst_frames();
  for (size_t k = 1; k < kinds.size(); ++k)
    std::printf(" %s %zu/%zu;", std::string(kinds[k].name).c_str(), s.joined[k], bursts);
  std::printf("\n");
}

Groups run(const std::vector<fs::path>& paths, const char* algorithm, uint32_t threshold) {
  SimilarGroupOptions o;
  o.algorithm = algorithm;
  o.threshold = threshold;
  auto r = group_similar_images_task(paths, o, nullptr, nullptr);
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", algorithm, r.error().c_str());
    std::exit(1);
  }
  return r->value_or(Groups{});
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(q * double(v.size() - 1) + 0.5))];
}

void print_distribution(const char* what, const std::vector<double>& v) {
  std::printf("  %-22s n=%5zu  min %.3f  p1 %.3f  p5 %.3f  median %.3f  p95 %.3f  p99 %.3f  max %.3f\n", what,
              v.size(), percentile(v, 0), percentile(v, 0.01), percentile(v, 0.05), percentile(v, 0.5),
              percentile(v, 0.95), percentile(v, 0.99), percentile(v, 1));
}

// Cosine similarities and dHash distances of every pair, split into pairs of
// one burst and unrelated pairs.
void print_distributions(const std::vector<Frame>& frames, const std::vector<fs::path>& paths) {
  ProgressReporter quiet(nullptr, nullptr);
  const auto vectors = embedding_grouping(paths, EmbeddingModel::MobileNetV3, quiet);
  const auto hashes = hash_grouping(paths, SimilarityAlgorithm::dHash, 8, quiet).hashes;
  std::vector<double> burst_cos, other_cos, burst_bits, other_bits;
  for (size_t i = 0; i < frames.size(); ++i)
    for (size_t j = i + 1; j < frames.size(); ++j) {
      const bool same = frames[i].burst == frames[j].burst;
      if (vectors[i] && vectors[j]) {
        double dot = 0;
        for (size_t k = 0; k < vectors[i]->size(); ++k) dot += (*vectors[i])[k] * (*vectors[j])[k];
        (same ? burst_cos : other_cos).push_back(dot);
      }
      if (hashes[i] && hashes[j]) {
        int bits = 0;
        for (size_t k = 0; k < hashes[i]->size(); ++k) bits += __builtin_popcount((*hashes[i])[k] ^ (*hashes[j])[k]);
        (same ? burst_bits : other_bits).push_back(bits);
      }
    }
  // Per kind of frame, the farthest it came from its burst's first frame.
  const auto& kinds = testing::burst_frames();
  std::printf("\nper kind of frame, the farthest from the burst's first frame (limits: cosine 0.96, 14 bits):\n");
  for (size_t k = 1; k < kinds.size(); ++k) {
    double lowest = 1;
    int most = 0;
    for (size_t i = 0; i + k < frames.size(); ++i) {
      if (frames[i].kind != 0 || frames[i + k].kind != k) continue;
      const size_t j = i + k;
      if (vectors[i] && vectors[j]) {
        double dot = 0;
        for (size_t e = 0; e < vectors[i]->size(); ++e) dot += (*vectors[i])[e] * (*vectors[j])[e];
        lowest = std::min(lowest, dot);
      }
      if (hashes[i] && hashes[j]) {
        int bits = 0;
        for (size_t e = 0; e < hashes[i]->size(); ++e) bits += __builtin_popcount((*hashes[i])[e] ^ (*hashes[j])[e]);
        most = std::max(most, bits);
      }
    }
    std::printf("  %-16s cosine %.3f  dHash %2d bits\n", std::string(kinds[k].name).c_str(), lowest, most);
  }
  std::printf("\ncosine similarity (aiCosine vectors):\n");
  print_distribution("pairs of one burst", burst_cos);
  print_distribution("unrelated pairs", other_cos);
  std::printf("dHash 8 distance in bits:\n");
  print_distribution("pairs of one burst", burst_bits);
  print_distribution("unrelated pairs", other_bits);
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  fs::path dir = fs::path(tmp ? tmp : "/tmp") / "tarvilo-photo-bursts";
  std::vector<uint32_t> thresholds = {96};
  set_model_path_for_tests(EmbeddingModel::MobileNetV3, fs::path(TARVILO_FEATURE_MODEL));
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--dir") {
      dir = argv[i + 1];
    } else if (flag == "--model") {
      set_model_path_for_tests(EmbeddingModel::MobileNetV3, fs::path(argv[i + 1]));
    } else if (flag == "--thresholds") {
      thresholds.clear();
      std::stringstream list(argv[i + 1]);
      for (std::string t; std::getline(list, t, ',');) thresholds.push_back(uint32_t(std::stoul(t)));
    } else {
      std::fprintf(stderr, "usage: photo_burst_bench [--dir D] [--model FILE] [--thresholds 90,96]\n");
      return 2;
    }
  }
  const auto frames = frames_in(dir);
  const size_t bursts = frames.empty() ? 0 : size_t(frames.back().burst + 1);
  if (bursts < 2) {
    std::fprintf(stderr, "the wallpaper packages are not installed (scripts/setup installs them)\n");
    return 1;
  }
  std::vector<fs::path> paths;
  for (const auto& f : frames) paths.push_back(f.path);
  std::printf("%zu photographs x %zu frames of %ux%u\n\n", bursts, testing::burst_frames().size(), kWidth, kHeight);
  // The caches are kept between runs of one model file only.
  std::error_code ec;
  fs::remove_all(dir / "tarvilo", ec);
  for (uint32_t t : thresholds)
    print_score("aiCosine, threshold " + std::to_string(t), score(frames, run(paths, "aiCosine", t)), bursts);
  for (uint32_t t : {14u, 10u})
    print_score("dHash 8, threshold " + std::to_string(t), score(frames, run(paths, "dHash", t)), bursts);
  print_distributions(frames, paths);
  return 0;
}
