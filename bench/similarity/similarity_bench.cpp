// Similar-shot grouping against findimagedupes, in the same run.
//
// quality: 40 bursts of 5 near-identical frames (small camera shifts,
//   exposure changes, re-encoding, resizing) among 200 unrelated photos;
//   precision and recall over photo pairs of the default mode (dHash, size 8,
//   threshold 10) and of findimagedupes (default threshold 90%).
// speed: 1,000 generated 24-megapixel JPEGs grouped in the default mode,
//   cold (no hashes.json) and warm (hashes.json in place), and findimagedupes
//   over the same files without and with its fingerprint database.
//
// usage: similarity_bench [quality|speed|all] [--dir D] [--photos N] [--evict]
//   D defaults to $TMPDIR/tarvilo-similarity-bench; the corpora are generated
//   once and reused. --evict also times a cold run with the photos evicted
//   from the page cache (read from the disk). --no-peer skips findimagedupes.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/parallel.h"
#include "bench/support/timing.h"
#include "fixtures/fixtures.h"
#include "imaging/codecs/codecs.h"
#include "scenes.h"
#include "similarity/grouping.h"

using namespace tarvilo;
using namespace tarvilo::similarity;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// CPU seconds (user + system) the process has used so far.
double cpu_seconds() {
  struct rusage u {};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double seconds_of(const std::function<void()>& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Runs f(i) for i in [0, n) on `threads` plain threads (generation only).
void in_parallel(size_t n, unsigned threads, const std::function<void(size_t)>& f) {
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      for (size_t i; (i = next.fetch_add(1)) < n;) f(i);
    });
  for (auto& th : pool) th.join();
}

void write_bytes(const fs::path& p, const std::vector<uint8_t>& bytes) { fixtures::write_file(p, bytes); }

// A picture scaled by `factor` with a box filter: the camera's own small
// JPEG, or a photo resized for the web.
codecs::Image resized(const codecs::Image& in, double factor) {
  codecs::Image out;
  out.width = std::max<uint32_t>(1, uint32_t(in.width * factor));
  out.height = std::max<uint32_t>(1, uint32_t(in.height * factor));
  out.channels = 3;
  out.pixels.resize(size_t(out.width) * out.height * 3);
  for (uint32_t y = 0; y < out.height; ++y)
    for (uint32_t x = 0; x < out.width; ++x) {
      const uint32_t sx = uint32_t(x / factor), sy = uint32_t(y / factor);
      for (int c = 0; c < 3; ++c)
        out.pixels[(size_t(y) * out.width + x) * 3 + c] = in.pixels[(size_t(sy) * in.width + sx) * 3 + c];
    }
  return out;
}

struct Photo {
  fs::path path;
  int burst = -1;  // -1 for an unrelated photo
};

// The quality set: file names shuffled so bursts are not neighbours in the
// listing (grouping must not depend on order).
std::vector<Photo> quality_set(const fs::path& dir) {
  constexpr int kBursts = 40, kFrames = 5, kUnrelated = 200;
  constexpr uint32_t kW = 2000, kH = 1333;
  std::vector<Photo> photos;
  for (int b = 0; b < kBursts; ++b)
    for (int f = 0; f < kFrames; ++f) photos.push_back({{}, b});
  for (int u = 0; u < kUnrelated; ++u) photos.push_back({{}, -1});
  // A fixed permutation for the names.
  std::vector<size_t> order(photos.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = (i * 151) % order.size();
  for (size_t i = 0; i < photos.size(); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "IMG_%04zu.JPG", order[i]);
    photos[i].path = dir / name;
  }
  const fs::path stamp = dir / ".complete";
  if (fs::exists(stamp)) return photos;
  fs::create_directories(dir);
  in_parallel(photos.size(), 6, [&](size_t i) {
    const Photo& p = photos[i];
    if (p.burst < 0) {
      const uint64_t seed = 100000 + i;
      write_bytes(p.path, testing::scene_jpeg(testing::render_scene(seed, kW, kH, {.noise_seed = uint32_t(i)}), 90));
      return;
    }
    const int f = int(i % kFrames);
    const uint64_t seed = uint64_t(p.burst) + 1;
    // Frame 0 as shot; each other frame differs in one or two ways.
    testing::SceneShot shot{.noise_seed = uint32_t(i)};
    int quality = 90;
    double scale = 1.0;
    switch (f) {
      case 1: shot.shift_x = 0.012; shot.shift_y = -0.008; break;      // hand-held drift
      case 2: shot.gain = 1.26; break;                                  // +1/3 EV
      case 3: shot.gain = 0.8; shot.shift_x = -0.006; quality = 60; break;  // darker, re-encoded
      case 4: scale = 0.6; quality = 75; shot.shift_y = 0.006; break;   // resized for sharing
      default: break;
    }
    codecs::Image img = testing::render_scene(seed, kW, kH, shot);
    if (scale != 1.0) img = resized(img, scale);
    write_bytes(p.path, testing::scene_jpeg(img, quality));
  });
  fixtures::write_file(stamp, {});
  return photos;
}

std::vector<fs::path> speed_set(const fs::path& dir, size_t count) {
  constexpr uint32_t kW = 6000, kH = 4000;  // 24 megapixels
  std::vector<fs::path> paths;
  for (size_t i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "DSC_%05zu.JPG", i);
    paths.push_back(dir / name);
  }
  const fs::path stamp = dir / (".complete-" + std::to_string(count));
  if (fs::exists(stamp)) return paths;
  fs::create_directories(dir);
  std::printf("generating %zu 24-megapixel JPEGs in %s ...\n", count, dir.c_str());
  std::fflush(stdout);
  in_parallel(count, 6, [&](size_t i) {
    if (fs::exists(paths[i])) return;
    // Bursts of 5 again, so the speed run also forms groups.
    const uint64_t seed = i / 5 + 1;
    const testing::SceneShot shot{.shift_x = 0.002 * double(i % 5), .noise_seed = uint32_t(i)};
    write_bytes(paths[i], testing::scene_jpeg(testing::render_scene(seed, kW, kH, shot), 90));
  });
  fixtures::write_file(stamp, {});
  return paths;
}

void evict(const std::vector<fs::path>& paths) {
  for (const auto& p : paths) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

Groups our_groups(const std::vector<fs::path>& paths) {
  auto r = group_similar_images_task(paths, {}, [](uint8_t) {}, new_cancel_flag());
  if (!r || !*r) {
    std::fprintf(stderr, "grouping failed: %s\n", r ? "cancelled" : r.error().c_str());
    std::exit(1);
  }
  return **r;
}

bool peer_available() { return std::system("command -v findimagedupes >/dev/null 2>&1") == 0; }

// findimagedupes prints one group per line, paths separated by spaces (the
// generated names hold none).
Groups peer_groups(const std::vector<fs::path>& paths, const fs::path& work, const std::string& extra) {
  const fs::path list = work / "peer-list.txt", out = work / "peer-out.txt";
  {
    std::ofstream l(list);
    for (const auto& p : paths) l << p.native() << "\n";
  }
  const std::string cmd = "findimagedupes -q " + extra + " -- - < '" + list.native() + "' > '" + out.native() + "' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "findimagedupes failed\n");
  Groups groups;
  std::ifstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::vector<std::string> g;
    for (std::string w; words >> w;) g.push_back(w);
    if (g.size() >= 2) groups.push_back(std::move(g));
  }
  return groups;
}

struct PairScore {
  size_t true_pairs = 0, predicted_pairs = 0, correct = 0;
  double precision() const { return predicted_pairs ? double(correct) / double(predicted_pairs) : 1.0; }
  double recall() const { return true_pairs ? double(correct) / double(true_pairs) : 1.0; }
};

PairScore score(const std::vector<Photo>& photos, const Groups& groups) {
  std::map<std::string, int> burst;
  for (const auto& p : photos) burst[p.path.native()] = p.burst;
  PairScore s;
  std::map<int, size_t> burst_sizes;
  for (const auto& p : photos)
    if (p.burst >= 0) ++burst_sizes[p.burst];
  for (const auto& [b, n] : burst_sizes) s.true_pairs += n * (n - 1) / 2;
  for (const auto& g : groups)
    for (size_t i = 0; i < g.size(); ++i)
      for (size_t j = i + 1; j < g.size(); ++j) {
        ++s.predicted_pairs;
        const int a = burst[g[i]], b = burst[g[j]];
        if (a >= 0 && a == b) ++s.correct;
      }
  return s;
}

void remove_hash_cache(const fs::path& dir) {
  std::error_code ec;
  fs::remove(dir / "tarvilo" / "hashes.json", ec);
}

void run_quality(const fs::path& root, bool peer) {
  const fs::path dir = root / "quality";
  const auto photos = quality_set(dir);
  std::vector<fs::path> paths;
  for (const auto& p : photos) paths.push_back(p.path);
  std::sort(paths.begin(), paths.end());
  remove_hash_cache(dir);
  Groups ours;
  const double t = seconds_of([&] { ours = our_groups(paths); });
  const PairScore s = score(photos, ours);
  std::printf("\n== quality: 40 bursts x 5 frames among 200 unrelated photos (2000x1333 JPEGs)\n");
  std::printf("%-34s precision %.3f  recall %.3f  (%zu of %zu burst pairs, %zu pairs grouped, %zu groups) %.2f s\n",
              "tarvilo dHash 8, threshold 10", s.precision(), s.recall(), s.correct, s.true_pairs, s.predicted_pairs,
              ours.size(), t);
  for (const char* mode : {"aHash", "doubleGradient", "vertGradient"}) {
    SimilarGroupOptions o;
    o.algorithm = mode;
    Groups g;
    const double tm = seconds_of([&] {
      auto r = group_similar_images_task(paths, o, [](uint8_t) {}, new_cancel_flag());
      if (r && *r) g = **r;
    });
    const PairScore sm = score(photos, g);
    std::printf("%-34s precision %.3f  recall %.3f  (%zu of %zu burst pairs, %zu pairs grouped) %.2f s\n",
                (std::string("tarvilo ") + mode + ", threshold 10").c_str(), sm.precision(), sm.recall(), sm.correct,
                sm.true_pairs, sm.predicted_pairs, tm);
  }
  if (!peer) return;
  Groups theirs;
  const double tp = seconds_of([&] { theirs = peer_groups(paths, root, ""); });
  const PairScore sp = score(photos, theirs);
  std::printf("%-34s precision %.3f  recall %.3f  (%zu of %zu burst pairs, %zu pairs grouped, %zu groups) %.2f s\n",
              "findimagedupes (threshold 90%)", sp.precision(), sp.recall(), sp.correct, sp.true_pairs,
              sp.predicted_pairs, theirs.size(), tp);
}

void run_speed(const fs::path& root, size_t count, bool do_evict, bool peer) {
  const fs::path dir = root / "speed";
  const auto paths = speed_set(dir, count);
  uintmax_t bytes = 0;
  for (const auto& p : paths) bytes += fs::file_size(p);
  std::printf("\n== speed: %zu JPEGs of 6000x4000 (%.1f MB on average), default mode, %u analysis threads, load %s\n",
              paths.size(), double(bytes) / double(paths.size()) / 1e6, analysis_pool_size(), bench::load_average().c_str());
  // Read every file once so both tools start from the same page cache.
  for (const auto& p : paths) {
    std::ifstream in(p, std::ios::binary);
    std::vector<char> buf(1 << 20);
    while (in.read(buf.data(), std::streamsize(buf.size()))) {
    }
  }
  remove_hash_cache(dir);
  Groups cold_groups;
  const double cpu0 = cpu_seconds();
  const double cold = seconds_of([&] { cold_groups = our_groups(paths); });
  const double cpu_per_photo = (cpu_seconds() - cpu0) / double(paths.size());
  const double warm = seconds_of([&] { our_groups(paths); });
  std::printf("%-44s %8.2f s  %8.0f photos/s  (%zu groups)\n", "tarvilo cold (no hashes.json, page cache warm)", cold,
              double(paths.size()) / cold, cold_groups.size());
  std::printf("%-44s %8.1f ms of CPU per photo; %.0f photos/s on %u idle cores\n", "  cold run's work", cpu_per_photo * 1000,
              double(analysis_pool_size()) / cpu_per_photo, analysis_pool_size());
  std::printf("%-44s %8.3f s  %8.0f photos/s\n", "tarvilo warm (hashes.json)", warm, double(paths.size()) / warm);
  if (do_evict) {
    remove_hash_cache(dir);
    evict(paths);
    const double from_disk = seconds_of([&] { our_groups(paths); });
    std::printf("%-44s %8.2f s  %8.0f photos/s\n", "tarvilo cold, photos evicted (read from disk)", from_disk,
                double(paths.size()) / from_disk);
  }
  if (!peer) return;
  const fs::path db = root / "findimagedupes.db";
  std::error_code ec;
  fs::remove(db, ec);
  Groups theirs;
  const double pc = seconds_of([&] { theirs = peer_groups(paths, root, "-f '" + db.native() + "'"); });
  std::printf("  (load average while findimagedupes ran: %s)\n", bench::load_average().c_str());
  const double pw = seconds_of([&] { peer_groups(paths, root, "-f '" + db.native() + "'"); });
  std::printf("%-44s %8.2f s  %8.1f photos/s  (%zu groups)\n", "findimagedupes cold (no fingerprint db)", pc,
              double(paths.size()) / pc, theirs.size());
  std::printf("%-44s %8.2f s  %8.1f photos/s\n", "findimagedupes warm (fingerprint db)", pw, double(paths.size()) / pw);
  std::printf("cold speed-up over findimagedupes: %.1fx; warm: %.1fx\n", pc / cold, pw / warm);
}

}  // namespace

int main(int argc, char** argv) {
  std::string what = "all";
  const char* tmp = std::getenv("TMPDIR");
  fs::path root = fs::path(tmp && *tmp ? tmp : "/tmp") / "tarvilo-similarity-bench";
  size_t photos = 1000;
  bool do_evict = false, peer = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--dir" && i + 1 < argc) root = argv[++i];
    else if (a == "--photos" && i + 1 < argc) photos = std::stoul(argv[++i]);
    else if (a == "--evict") do_evict = true;
    else if (a == "--no-peer") peer = false;
    else what = a;
  }
  // Previews of other formats never arise here, but keep the cache out of
  // the user's folder all the same.
  setenv("XDG_CACHE_HOME", (root / "xdg-cache").c_str(), 1);
  peer = peer && peer_available();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (!peer) std::printf("findimagedupes not run (missing or --no-peer)\n");
  if (what == "quality" || what == "all") run_quality(root, peer);
  if (what == "speed" || what == "all") run_speed(root, photos, do_evict, peer);
  return 0;
}
