// Browsing a generated folder of 10,000 photos sorted by capture time: cold
// (no capture-time cache, the photos evicted from the page cache), warm (the
// cache in memory), warm from the cache file (a new start), and the
// refresh poll. Floors for comparison: listing and stat of every file, and
// the capture-time read alone.
//
// usage: browse_bench [folder] [--photos N] [--drop-caches] [--exiftool]
//   folder defaults to $TMPDIR/tarvilo-browse-bench; it is generated once
//   and reused. Only a folder that is missing or empty is generated into,
//   and only files this program generated (its marker and photo names) are
//   ever deleted: a folder holding anything else is refused. The capture-
//   time cache file lives in a fresh temporary folder, removed at the end. --drop-caches drops the whole page cache (root only) instead
//   of evicting just the corpus files. --exiftool also times what a user
//   would otherwise run: exiftool reading DateTimeOriginal of every file.
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "browse/browse.h"
#include "browse/capture_time.h"
#include "core/parallel.h"
#include "exif_bytes.h"

using namespace tarvilo;
using namespace tarvilo::browse;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_of(const std::function<void()>& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::string date_text(int i) {
  // Spread over two years so the capture order differs from the name order.
  const int day = (i * 7919) % 700;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d:%02d:%02d %02d:%02d:%02d", 2023 + day / 350, 1 + (day % 350) / 30,
                1 + (day % 350) % 28, (i / 60) % 24, i % 60, (i * 13) % 60);
  return buf;
}

// Photo headers with EXIF dates and filler standing in for image data; a
// tenth of the RAW files has a JPEG of the same stem beside it (paired).
void generate(const fs::path& dir, int photos) {
  fs::create_directories(dir);
  static const char* kRawExts[] = {"NEF", "CR2", "ARW", "DNG", "ORF", "PEF"};
  const testing::Bytes filler(24 * 1024, 0x5A);
  for (int i = 0; i < photos; ++i) {
    char stem[32];
    std::snprintf(stem, sizeof stem, "DSC_%05d", i);
    const std::string date = date_text(i);
    testing::Bytes bytes;
    std::string name;
    if (i % 5 < 2) {  // 40 % JPEG
      bytes = testing::jpeg_bytes(testing::camera_tiff(date, date));
      name = std::string(stem) + ".jpg";
    } else {
      bytes = testing::camera_tiff(date, date, i % 2 == 0);
      name = std::string(stem) + "." + kRawExts[i % 6];
      if (i % 10 == 3) {
        testing::Bytes pair = testing::jpeg_bytes(testing::camera_tiff(date, date));
        pair.insert(pair.end(), filler.begin(), filler.end());
        testing::write_bytes(dir / (std::string(stem) + ".JPG"), pair);
      }
    }
    bytes.insert(bytes.end(), filler.begin(), filler.end());
    testing::write_bytes(dir / name, bytes);
  }
  std::ofstream(dir / ".complete") << photos;
}

bool corpus_ready(const fs::path& dir, int photos) {
  std::ifstream f(dir / ".complete");
  int n = 0;
  return f >> n && n == photos;
}

// A name generate() writes: "DSC_" and five digits, then one of its
// extensions, or the marker.
bool generated_name(const std::string& name) {
  static const char* kExts[] = {".jpg", ".JPG", ".NEF", ".CR2", ".ARW", ".DNG", ".ORF", ".PEF"};
  if (name == ".complete") return true;
  if (name.size() != 13 || name.rfind("DSC_", 0) != 0) return false;
  for (size_t i = 4; i < 9; ++i)
    if (name[i] < '0' || name[i] > '9') return false;
  return std::any_of(std::begin(kExts), std::end(kExts), [&](const char* e) { return name.substr(9) == e; });
}

// Makes `dir` hold a corpus of `photos`. A corpus of another size made by
// this program is replaced file by file; a folder with anything else in it
// is left alone and refused.
bool prepare_corpus(const fs::path& dir, int photos) {
  if (corpus_ready(dir, photos)) return true;
  std::error_code ec;
  std::vector<fs::path> ours;
  if (fs::exists(dir, ec)) {
    if (!fs::is_directory(dir, ec)) {
      std::fprintf(stderr, "%s is not a folder\n", dir.c_str());
      return false;
    }
    const bool marked = fs::exists(dir / ".complete", ec);
    for (const auto& e : fs::directory_iterator(dir)) {
      if (marked && e.is_regular_file(ec) && generated_name(e.path().filename().string())) {
        ours.push_back(e.path());
        continue;
      }
      std::fprintf(stderr,
                   "%s holds files this benchmark did not generate (%s); give a missing or empty folder\n",
                   dir.c_str(), e.path().filename().c_str());
      return false;
    }
  }
  for (const auto& p : ours) fs::remove(p, ec);
  std::printf("generating %d photos in %s ...\n", photos, dir.c_str());
  generate(dir, photos);
  return true;
}

// Evicts the corpus files from the page cache (folder entries and inodes
// stay cached: no call evicts those selectively).
void evict(const fs::path& dir, bool drop_all) {
  ::sync();
  if (drop_all) {
    std::ofstream("/proc/sys/vm/drop_caches") << "3\n";
    return;
  }
  for (const auto& e : fs::directory_iterator(dir)) {
    const int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

// exiftool over the folder, its output discarded; -1 when it cannot run.
double exiftool_seconds(const fs::path& dir) {
  const std::string folder = dir.string();
  std::vector<const char*> argv{"exiftool", "-q", "-fast2", "-T", "-DateTimeOriginal", folder.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  int status = -1;
  const double s = seconds_of([&] {
    pid_t pid;
    if (posix_spawnp(&pid, "exiftool", &actions, nullptr, const_cast<char* const*>(argv.data()), environ) != 0) return;
    ::waitpid(pid, &status, 0);
  });
  posix_spawn_file_actions_destroy(&actions);
  return status == 0 ? s : -1;
}

struct Stats {
  std::vector<double> runs;
  void add(double s) { runs.push_back(s); }
  double median() {
    std::sort(runs.begin(), runs.end());
    return runs.empty() ? 0 : runs[runs.size() / 2];
  }
  double min() { return runs.empty() ? 0 : *std::min_element(runs.begin(), runs.end()); }
};

void report(const char* what, Stats s) {
  std::printf("%-58s median %8.1f ms   min %8.1f ms   (%zu runs)\n", what, s.median() * 1000, s.min() * 1000,
              s.runs.size());
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = fs::temp_directory_path() / "tarvilo-browse-bench";
  int photos = 10000;
  bool drop_all = false;
  bool exiftool = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--photos" && i + 1 < argc) photos = std::stoi(argv[++i]);
    else if (a == "--drop-caches") drop_all = true;
    else if (a == "--exiftool") exiftool = true;
    else dir = a;
  }
  if (!prepare_corpus(dir, photos)) return 1;
  // Our own fresh folder for the capture-time cache: nothing of the user's
  // lies in it, so emptying it between runs is safe.
  std::string cache_template = (fs::temp_directory_path() / "tarvilo-browse-bench-cache-XXXXXX").string();
  if (!::mkdtemp(cache_template.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path cache_root = cache_template;
  const fs::path cache_dir = cache_root / "appcache";
  const fs::path cache_file = cache_dir / "taken-at-cache.json";
  std::printf("folder %s, %d CPUs in the data-parallel pool, eviction: %s\n", dir.c_str(),
              process_arena().max_concurrency(), drop_all ? "whole page cache" : "corpus files (fadvise)");

  const ListingRequest request{dir.string(), SortKey::TakenAt, SortDirection::Asc, false};
  const Channel none;
  size_t listed = 0;
  std::string fingerprint;
  auto browse = [&](const TakenAtCache& cache) {
    auto r = browse_directory_task(request, true, none, none, cache, new_cancel_flag());
    if (!r) {
      std::fprintf(stderr, "browse failed: %s\n", r.error().c_str());
      std::exit(1);
    }
    listed = r->images.size();
    fingerprint = r->fingerprint;
  };

  Stats floor_walk, capture_only, cold, cold_warm_pages, warm, from_file, load_file, refresh_null, refresh_changed;
  const int kRuns = 5;
  for (int run = 0; run < kRuns; ++run) {
    // Floor: what any listing costs: read the folder and stat every file.
    floor_walk.add(seconds_of([&] {
      auto scan = scan_directory(dir.string(), false, new_cancel_flag());
      if (!scan) std::exit(1);
    }));

    // Cold: no capture-time cache, photos out of the page cache.
    fs::remove_all(cache_dir);
    evict(dir, drop_all);
    cold.add(seconds_of([&] { browse(*read_taken_at_cache(cache_file)); }));

    // No capture-time cache, but the photos' pages cached.
    fs::remove_all(cache_dir);
    auto cache = read_taken_at_cache(cache_file);
    cold_warm_pages.add(seconds_of([&] { browse(*cache); }));

    // Warm: the cache filled in memory (a second browse in one run).
    warm.add(seconds_of([&] { browse(*cache); }));

    // A new start: the cache file loaded, then a browse.
    std::shared_ptr<TakenAtCache> loaded;
    load_file.add(seconds_of([&] { loaded = read_taken_at_cache(cache_file); }));
    from_file.add(seconds_of([&] { browse(*loaded); }));

    refresh_null.add(seconds_of([&] {
      auto r = refresh_directory_task(request, fingerprint, *cache);
      if (!r || r->has_value()) std::exit(2);
    }));
    refresh_changed.add(seconds_of([&] {
      auto r = refresh_directory_task(request, "", *cache);
      if (!r || !r->has_value()) std::exit(3);
    }));

    // The capture-time reads alone, parallel, pages cached.
    auto scan = scan_directory(dir.string(), false, new_cancel_flag());
    capture_only.add(seconds_of([&] {
      parallel_for_index(scan->images.size(), [&](size_t i) { (void)read_taken_at(scan->images[i].path); });
    }));
  }
  std::printf("listed %zu photos (%d generated, RAW+JPEG pairs shown once)\n\n", listed, photos);
  report("floor: list folder + stat every file", floor_walk);
  report("capture-time reads alone (parallel, pages cached)", capture_only);
  report("browse takenAt, cold: no cache, photos evicted", cold);
  report("browse takenAt, no cache, photos in page cache", cold_warm_pages);
  report("browse takenAt, warm: cache in memory", warm);
  report("load taken-at-cache.json (new start)", load_file);
  report("browse takenAt after loading the cache file", from_file);
  report("refresh_directory, unchanged (null)", refresh_null);
  report("refresh_directory, changed (full listing, warm cache)", refresh_changed);
  std::printf("\nwarm browse / floor: %.2fx (median), %.2fx (min)\n", warm.median() / floor_walk.median(),
              warm.min() / floor_walk.min());
  if (exiftool) {
    const double s = exiftool_seconds(dir);
    if (s < 0) std::printf("exiftool -fast2 -DateTimeOriginal: could not run\n");
    else std::printf("%-58s %8.1f ms   (1 run, pages cached)\n", "exiftool -fast2 -DateTimeOriginal over the folder", s * 1000);
  }
  std::printf("\ncache file: %ju bytes\n", static_cast<uintmax_t>(fs::file_size(cache_file)));
  fs::remove_all(cache_root);
  return 0;
}
