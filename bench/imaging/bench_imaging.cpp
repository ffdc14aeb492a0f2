// bench_imaging [corpus folder] [previews | phases]
//
// 1. Thumbnails of 200 generated 24-megapixel JPEGs with all cores, against
//    vipsthumbnail --size 640 on the same files and the same cores.
// 2. Display-preview extraction of 200 generated NEF-like files laid out as
//    Nikon lays them out (a 160 px TIFF thumbnail in IFD0, the full-size JPEG
//    in the first SubIFD, 20 MB of raw data), against
//    exiftool -b -JpgFromRaw (the same full-size JPEG that ours extracts) and
//    against reading the same bytes with cat.
// vipsthumbnail writes its PNG at our settings (deflate level 1, Sub filter).
//
// The corpus is generated once into the folder (default
// /tmp/tarvilo-bench-imaging) and reused. Every timing is the median of
// three runs with a warm page cache; the cache folder of ours is emptied
// before each run, so every run produces all files.
//
// "previews" times only our one-core preview pass (three runs), "phases"
// splits it into reading, scanning and writing: both for profiling.
// "memory" compares the peak memory of 200 thumbnail requests at once (each
// on its own thread of the blocking pool, as 200 task commands arrive) with
// the same 200 requests through 15 workers, each in a fresh process.
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/support/timing.h"
#include "commands/states.h"
#include "core/blocking_pool.h"
#include "core/parallel.h"
#include "fixtures/fixtures.h"
#include "core/atomic_file.h"
#include "imaging/embedded_preview.h"
#include "imaging/file_bytes.h"
#include "imaging/production_gate.h"
#include "imaging/raw.h"
#include "imaging/thumbnails.h"

namespace fs = std::filesystem;
using namespace tarvilo;

namespace {

using tarvilo::bench::median3;
using tarvilo::bench::seconds;

constexpr int kFiles = 200;
constexpr uint32_t kWidth = 6000, kHeight = 4000;

// A textured picture (gradient plus noise) so the JPEG costs what a camera
// JPEG costs to decode, not what a flat gradient costs.
std::vector<uint8_t> textured_jpeg(uint32_t w, uint32_t h, int quality, uint32_t seed) {
  std::vector<uint8_t> rgb(size_t(w) * h * 3);
  std::mt19937 rng(seed);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const uint32_t n = rng();
      uint8_t* p = &rgb[(size_t(y) * w + x) * 3];
      p[0] = uint8_t(40 + 180 * x / w + (n & 31));
      p[1] = uint8_t(40 + 180 * y / h + ((n >> 5) & 31));
      p[2] = uint8_t(120 + ((n >> 10) & 63));
    }
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buf, &size);
  c.image_width = w;
  c.image_height = h;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < h) {
    JSAMPROW row = &rgb[size_t(c.next_scanline) * w * 3];
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  std::vector<uint8_t> out(buf, buf + size);
  free(buf);
  jpeg_destroy_compress(&c);
  return out;
}

std::vector<fs::path> make_jpegs(const fs::path& dir) {
  fs::create_directories(dir);
  std::vector<fs::path> files(kFiles);
  for (int i = 0; i < kFiles; ++i) files[i] = dir / ("photo_" + std::to_string(1000 + i) + ".jpg");
  parallel_for_index(files.size(), [&](size_t i) {
    if (fs::exists(files[i])) return;
    fixtures::write_file(files[i], textured_jpeg(kWidth, kHeight, 90, uint32_t(i)));
  });
  return files;
}

std::vector<fs::path> make_nefs(const fs::path& dir) {
  fs::create_directories(dir);
  std::vector<fs::path> files(kFiles);
  for (int i = 0; i < kFiles; ++i) files[i] = dir / ("DSC_" + std::to_string(1000 + i) + ".NEF");
  if (std::all_of(files.begin(), files.end(), [](const fs::path& p) { return fs::exists(p); })) return files;
  const auto full = textured_jpeg(6048, 4024, 75, 2);
  parallel_for_index(files.size(), [&](size_t i) {
    fixtures::ExifSpec exif;
    exif.orientation = uint16_t(i % 2 ? 6 : 1);
    auto bytes = fixtures::make_nef(exif, {full});
    // The sensor data of a 24-megapixel camera: about 20 MB of compressed,
    // noise-like bytes after the directories.
    std::mt19937 rng(uint32_t(i) + 77);
    const size_t start = bytes.size();
    bytes.resize(start + (20u << 20));
    for (size_t k = start; k + 4 <= bytes.size(); k += 4) {
      const uint32_t v = rng();
      std::memcpy(&bytes[k], &v, 4);
    }
    fixtures::write_file(files[i], bytes);
  });
  return files;
}

// CPU seconds of this process and its waited-for children: on a busy
// machine wall time counts the waits for a core, CPU time does not.
double cpu_seconds() {
  struct rusage self {}, children {};
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_CHILDREN, &children);
  auto s = [](const struct timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return s(self.ru_utime) + s(self.ru_stime) + s(children.ru_utime) + s(children.ru_stime);
}

// Median of three runs of CPU time (for the one-core comparisons).
double median3_cpu(const std::function<void()>& prepare, const std::function<void()>& run) {
  std::vector<double> t;
  for (int i = 0; i < 3; ++i) {
    prepare();
    const double before = cpu_seconds();
    run();
    t.push_back(cpu_seconds() - before);
  }
  std::sort(t.begin(), t.end());
  return t[1];
}

void reset_dir(const fs::path& d) {
  fs::remove_all(d);
  fs::create_directories(d);
}

fs::path write_list(const fs::path& dir, const std::vector<fs::path>& files, const char* name) {
  const fs::path list = dir / name;
  std::ofstream out(list, std::ios::binary);
  for (const auto& f : files) out << f.string() << '\0';
  return list;
}

void shell(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) std::cerr << "command failed: " << cmd << "\n";
}

// The process's peak resident memory so far, in MiB.
double peak_rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// One child run of the memory comparison: every thumbnail of the corpus,
// either all handed to the blocking pool at once or taken in turn by
// `workers` threads. Prints "<seconds> <peak MiB> <most productions at once>".
int memory_child(const std::vector<fs::path>& jpegs, const std::string& how) {
  const CacheLimits limits{0, 0};
  std::mutex m;
  std::condition_variable cv;
  size_t done = 0;
  auto one = [&](size_t i) {
    auto t = get_thumbnail_task(jpegs[i].native(), limits, false);
    if (!t) std::cerr << t.error() << "\n";
  };
  const double t = seconds([&] {
    if (how == "at-once") {
      for (size_t i = 0; i < jpegs.size(); ++i)
        spawn_blocking([&, i] {
          one(i);
          std::lock_guard lock(m);
          ++done;
          cv.notify_all();
        });
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return done == jpegs.size(); });
    } else {
      std::atomic<size_t> next{0};
      std::vector<std::thread> workers;
      for (int w = 0; w < std::stoi(how); ++w)
        workers.emplace_back([&] {
          for (size_t i; (i = next.fetch_add(1)) < jpegs.size();) one(i);
        });
      for (auto& w : workers) w.join();
    }
  });
  std::printf("RESULT %.3f %.1f %zu\n", t, peak_rss_mib(), production_peak());
  return 0;
}

// Runs this program again with `args` and answers what the child printed.
std::string run_self(const std::vector<std::string>& args) {
  std::vector<std::string> all{"/proc/self/exe"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  int pipefd[2];
  if (::pipe(pipefd) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipefd[0]);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; rc == 0 && (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  ::close(pipefd[0]);
  if (rc == 0) ::waitpid(pid, nullptr, 0);
  return out;
}

void report(const char* what, double t, double base, const char* base_name) {
  std::printf("  %-46s %8.3f s   %6.2fx %s\n", what, t, t / base, base_name);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path root = argc > 1 ? fs::path(argv[1]) : fs::path("/tmp/tarvilo-bench-imaging");
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const std::string P = std::to_string(cores);
  const fs::path out = root / "out";
  const fs::path cache_home = root / "xdg-cache";
  setenv("XDG_CACHE_HOME", cache_home.c_str(), 1);
  const fs::path cache = cache_home / "dev.local.lenscradle";

  std::cout << "generating corpus in " << root << " (once)\n";
  const auto jpegs = make_jpegs(root / "jpeg");
  const auto nefs = make_nefs(root / "nef-jpgfromraw");
  const auto jpeg_list = write_list(root, jpegs, "jpegs.list");
  const auto nef_list = write_list(root, nefs, "nefs.list");
  // Warm the page cache for every contender alike.
  shell("xargs -0 cat < '" + jpeg_list.string() + "' > /dev/null");
  shell("xargs -0 cat < '" + nef_list.string() + "' > /dev/null");

  const CacheLimits limits{0, 0};
  const std::string mode = argc > 2 ? argv[2] : "";
  if (mode == "memory-child" && argc > 3) {
    reset_dir(cache);
    return memory_child(jpegs, argv[3]);
  }
  if (mode == "memory") {
    const int workers = 15;
    std::printf("\n%d thumbnail requests of %ux%u JPEGs, each run in a fresh process (gate width %zu)\n", kFiles,
                kWidth, kHeight, production_slots());
    std::printf("  %-34s %9s %12s %16s\n", "", "seconds", "peak MiB", "most at once");
    double base = 0;
    for (const std::string& how : {std::to_string(workers), std::string("at-once")}) {
      double t = 0, mib = 0;
      size_t most = 0;
      const std::string out = run_self({root.string(), "memory-child", how});
      const size_t at = out.find("RESULT ");
      if (at != std::string::npos) std::istringstream(out.substr(at + 7)) >> t >> mib >> most;
      if (base == 0) base = mib;
      const std::string label = how == "at-once" ? std::to_string(kFiles) + " at once (blocking pool)" : how + " workers";
      std::printf("  %-34s %9.3f %12.1f %16zu   %.2fx the memory of %d workers\n", label.c_str(), t, mib, most,
                  mib / base, workers);
    }
    return 0;
  }
  // "previews": only our single-core preview pass, for profiling.
  if (argc > 2 && std::string(argv[2]) == "previews") {
    PreviewOptions o;
    o.limits = limits;
    o.prune_after = false;
    for (int i = 0; i < 3; ++i) {
      reset_dir(cache);
      const double t = seconds([&] {
        for (const auto& f : nefs)
          if (auto p = raw_preview(f, o); !p) std::cerr << p.error() << "\n";
      });
      std::printf("raw_preview, one core: %.3f s\n", t);
    }
    for (int i = 0; i < 3; ++i) {
      reset_dir(cache);
      const double before = cpu_seconds();
      for (const auto& f : nefs)
        if (auto p = raw_preview(f, o); !p) std::cerr << p.error() << "\n";
      const double ours_cpu = cpu_seconds() - before;
      const double mid = cpu_seconds();
      shell("xargs -0 cat < '" + nef_list.string() + "' > /dev/null");
      const double cat_cpu = cpu_seconds() - mid;
      std::printf("CPU time: raw_preview %.3f s, cat %.3f s (%.2fx)\n", ours_cpu, cat_cpu, ours_cpu / cat_cpu);
    }
    return 0;
  }

  // "phases": where the single-core preview time goes.
  if (argc > 2 && std::string(argv[2]) == "phases") {
    double t_read = 0, t_scan = 0, t_write = 0;
    reset_dir(cache);
    for (const auto& f : nefs) {
      FileBytes bytes;
      t_read += seconds([&] { bytes = std::move(*read_file_bytes(f)); });
      const std::span<const uint8_t> b = bytes.span();
      std::optional<JpegCandidate> best;
      t_scan += seconds([&] { best = scan_embedded_jpegs(b, 16); });
      t_write += seconds([&] {
        AtomicWriteOptions o;
        o.flush = false;
        (void)write_file_atomic(cache / f.filename(), std::string_view(reinterpret_cast<const char*>(b.data()) + best->offset, best->length), o);
      });
    }
    double t_stream = seconds([&] {
      std::vector<char> buf(128 << 10);
      for (const auto& f : nefs) {
        std::FILE* fp = std::fopen(f.c_str(), "rb");
        while (std::fread(buf.data(), 1, buf.size(), fp) == buf.size()) {
        }
        std::fclose(fp);
      }
    });
    double t_chunked = seconds([&] {
      for (const auto& f : nefs) {
        SoiPositions sois;
        auto bytes = read_file_bytes(f, [&](std::span<const uint8_t> so_far) { sois.feed(so_far); });
      }
    });
    std::printf("read %.3f s, scan %.3f s, write %.3f s; streaming read %.3f s, chunked read+starts %.3f s\n",
                t_read, t_scan, t_write, t_stream, t_chunked);
    return 0;
  }

  // ---- thumbnails ----
  const auto ours_thumbnails = [&] {
    parallel_for_index(jpegs.size(), [&](size_t i) {
      auto t = get_thumbnail_task(jpegs[i].native(), limits, false);
      if (!t) std::cerr << t.error() << "\n";
    });
  };
  const double ours = median3([&] { reset_dir(cache); }, ours_thumbnails);
  const double ours_cpu = median3_cpu([&] { reset_dir(cache); }, ours_thumbnails);
  // vipsthumbnail runs one process per batch of files; xargs spreads the
  // batches over the cores, each process using its own threads as well.
  const size_t batch = (jpegs.size() + cores - 1) / cores;
  const std::string B = std::to_string(batch);
  const auto vips_png_run = [&] {
    shell("xargs -0 -P " + P + " -n " + B + " vipsthumbnail --size 640 -o '" + out.string() +
          "/%s.png[compression=1,filter=sub]' < '" + jpeg_list.string() + "'");
  };
  const double vips_png = median3([&] { reset_dir(out); }, vips_png_run);
  const double vips_png_cpu = median3_cpu([&] { reset_dir(out); }, vips_png_run);
  const double vips_jpg = median3([&] { reset_dir(out); }, [&] {
    shell("xargs -0 -P " + P + " -n " + B + " vipsthumbnail --size 640 -o '" + out.string() + "/%s.jpg' < '" +
          jpeg_list.string() + "'");
  });
  std::printf("\nThumbnails of %d JPEGs of %ux%u on %u cores (median of 3)\n", kFiles, kWidth, kHeight, cores);
  report("tarvilo get_thumbnail (PNG + description)", ours, vips_png, "of vipsthumbnail -> png");
  report("vipsthumbnail --size 640 -> png (level 1, Sub)", vips_png, vips_png, "");
  report("vipsthumbnail --size 640 -> jpg", vips_jpg, vips_png, "of vipsthumbnail -> png");
  std::printf(" CPU time (what a busy machine does not inflate):\n");
  report("tarvilo get_thumbnail", ours_cpu, vips_png_cpu, "of vipsthumbnail -> png");
  report("vipsthumbnail --size 640 -> png (level 1, Sub)", vips_png_cpu, vips_png_cpu, "");

  // ---- embedded previews ----
  PreviewOptions opts;
  opts.limits = limits;
  opts.prune_after = false;
  auto ours_previews = [&](bool parallel) {
    auto one = [&](size_t i) {
      auto p = raw_preview(nefs[i], opts);
      if (!p) std::cerr << p.error() << "\n";
    };
    if (parallel) {
      parallel_for_index(nefs.size(), one);
    } else {
      for (size_t i = 0; i < nefs.size(); ++i) one(i);
    }
  };
  const auto cat_run = [&] { shell("xargs -0 cat < '" + nef_list.string() + "' > /dev/null"); };
  const double cat1 = median3([] {}, cat_run);
  const double cat1_cpu = median3_cpu([] {}, cat_run);
  const double ours1_cpu = median3_cpu([&] { reset_dir(cache); }, [&] { ours_previews(false); });
  const double ours1 = median3([&] { reset_dir(cache); }, [&] { ours_previews(false); });
  const double exif1 = median3([&] { reset_dir(out); }, [&] {
    shell("xargs -0 exiftool -q -b -JpgFromRaw -w '" + out.string() + "/%f.jpg' < '" + nef_list.string() + "'");
  });
  const double catP = median3([] {}, [&] {
    shell("xargs -0 -P " + P + " -n " + B + " cat < '" + nef_list.string() + "' > /dev/null");
  });
  const double oursP = median3([&] { reset_dir(cache); }, [&] { ours_previews(true); });
  const double exifP = median3([&] { reset_dir(out); }, [&] {
    shell("xargs -0 -P " + P + " -n " + B + " exiftool -q -b -JpgFromRaw -w '" + out.string() + "/%f.jpg' < '" +
          nef_list.string() + "'");
  });
  std::printf("\nDisplay previews of %d NEF-like files (%.1f MB each), median of 3\n", kFiles,
              double(fs::file_size(nefs[0])) / 1e6);
  std::printf(" one core:\n");
  report("cat (reading the bytes)", cat1, cat1, "of cat");
  report("tarvilo raw_preview", ours1, cat1, "of cat");
  report("exiftool -b -JpgFromRaw", exif1, cat1, "of cat");
  std::printf(" one core, CPU time (what a busy machine does not inflate):\n");
  report("cat (reading the bytes)", cat1_cpu, cat1_cpu, "of cat");
  report("tarvilo raw_preview", ours1_cpu, cat1_cpu, "of cat");
  std::printf(" %u cores:\n", cores);
  report("cat (reading the bytes)", catP, catP, "of cat");
  report("tarvilo raw_preview", oursP, catP, "of cat");
  report("exiftool -b -JpgFromRaw", exifP, catP, "of cat");
  std::printf("\n  tarvilo vs exiftool: %.2fx faster (one core), %.2fx faster (%u cores)\n", exif1 / ours1,
              exifP / oursP, cores);
  return 0;
}
