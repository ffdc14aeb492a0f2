// bench_export [corpus folder] [jpeg | tiff | histogram]
//
// 1. 50 generated 24-megapixel JPEGs exported as JPEG quality 90 with a
//    2048-pixel long edge and an sRGB profile, as many at once as the cores
//    used (8, or fewer on a smaller machine), against
//    `vips thumbnail in 2048 --export-profile srgb -o out[Q=90]` and
//    `convert in -resize 2048x2048 -quality 90 out`, one process per file,
//    the same number at once (each tool held to one thread of its own).
// 2. One 24-megapixel photo (a 16-bit PNG) exported as 16-bit TIFF, against
//    `vips tiffsave` of the same file.
// 3. The histogram of each of 10 of those JPEGs (what the right pane asks for
//    every photo the culler settles on): compute_histogram, which decodes
//    only the rows its sample takes, against the whole decode it replaced
//    (decode_file, then the same sample), with the memory each holds.
//
// The corpus is generated once into the folder (default
// /tmp/tarvilo-bench-export) and reused. Figures are medians of three runs
// with a warm page cache.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/timing.h"
#include "export/pipeline.h"
#include "export/previews.h"
#include "fixtures/analysis_photos.h"
#include "fixtures/fixtures.h"
#include "imaging/codecs/codecs.h"

namespace fs = std::filesystem;
using namespace tarvilo;

namespace {

using tarvilo::bench::median3;
using tarvilo::bench::seconds;

constexpr uint32_t kWidth = 6000, kHeight = 4000;
constexpr int kFiles = 50;

void fresh(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
}

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

std::vector<fs::path> make_corpus(const fs::path& dir) {
  fs::create_directories(dir / "jpeg");
  std::vector<fs::path> files;
  for (int i = 0; i < kFiles; ++i) {
    const fs::path p = dir / "jpeg" / ("photo_" + std::to_string(i) + ".jpg");
    if (!fs::exists(p)) {
      if (i == 0) std::cerr << "generating " << kFiles << " photos of 24 megapixels in " << dir << "\n";
      fixtures::write_file(p, fixtures::rgb_jpeg(kWidth, kHeight, fixtures::camera_like_rgb(kWidth, kHeight, i + 1), 92));
    }
    files.push_back(p);
  }
  return files;
}

// Runs `command {}` for every file, `jobs` at once, through xargs.
double run_tool(const std::vector<fs::path>& files, const std::string& command, int jobs) {
  const fs::path list = fs::temp_directory_path() / "tarvilo-bench-export-list.txt";
  {
    FILE* f = std::fopen(list.c_str(), "w");
    for (const auto& p : files) std::fprintf(f, "%s\n", p.c_str());
    std::fclose(f);
  }
  return seconds([&] {
    sh("xargs -P " + std::to_string(jobs) + " -I{} sh -c '" + command + "' < " + list.string());
  });
}

void bench_jpeg(const fs::path& corpus, int jobs) {
  const auto files = make_corpus(corpus);
  const fs::path ours = corpus / "out-tarvilo", vips = corpus / "out-vips", im = corpus / "out-convert";
  // A first pass warms the page cache for everyone.
  sh("cat " + (corpus / "jpeg").string() + "/*.jpg > /dev/null");
  const double t_ours = median3([&] { fresh(ours); }, [&] {
    std::atomic<int> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < jobs; ++w)
      workers.emplace_back([&] {
        for (int i; (i = next.fetch_add(1)) < int(files.size());) {
          ExportRequest r;
          r.image = files[i];
          r.output_dir = ours;
          r.format = ExportFormat::jpeg;
          r.quality = 90;
          r.resize = Resize{"longEdge", 2048, true};
          r.metadata.strip_xmp_iptc = true;
          if (auto done = export_image_task(r); !done) std::cerr << done.error() << "\n";
        }
      });
    for (auto& t : workers) t.join();
  });
  const std::string one_thread = "VIPS_CONCURRENCY=1 MAGICK_THREAD_LIMIT=1 OMP_NUM_THREADS=1 ";
  const double t_vips = median3([&] { fresh(vips); }, [&] {
    (void)run_tool(files,
                   one_thread + "vips thumbnail {} " + vips.string() + "/$(basename {} .jpg).jpg[Q=90] 2048 --export-profile srgb",
                   jobs);
  });
  const double t_im = median3([&] { fresh(im); }, [&] {
    (void)run_tool(files, one_thread + "convert {} -resize 2048x2048 -quality 90 " + im.string() + "/$(basename {})", jobs);
  });
  auto check = codecs::decode_file(ours / "photo_0.jpg");
  std::printf("export %d x 24 MP JPEG -> JPEG q90, long edge 2048, sRGB profile, %d at once\n", kFiles, jobs);
  std::printf("  tarvilo export_image     %7.2f s  (%ux%u)\n", t_ours, check ? check->width : 0, check ? check->height : 0);
  std::printf("  vips thumbnail           %7.2f s  (tarvilo/vips %.2f)\n", t_vips, t_ours / t_vips);
  std::printf("  convert -resize          %7.2f s  (tarvilo/convert %.2f)\n", t_im, t_ours / t_im);
}

void bench_tiff(const fs::path& corpus) {
  const fs::path src = corpus / "photo16.png";
  if (!fs::exists(src)) {
    const auto rgb = fixtures::camera_like_rgb(kWidth, kHeight, 7);
    codecs::Image img{.width = kWidth, .height = kHeight, .channels = 3, .bit_depth = 16};
    img.pixels.resize(size_t(kWidth) * kHeight * 6);
    for (size_t i = 0; i < rgb.size(); ++i) img.samples16()[i] = uint16_t(rgb[i] * 257 + (i % 7));
    auto png = codecs::encode_png(img, {.compression_level = 1});
    fixtures::write_file(src, *png);
  }
  const fs::path ours = corpus / "tiff-tarvilo", vips = corpus / "tiff-vips";
  sh("cat " + src.string() + " > /dev/null");
  const double t_ours = median3([&] { fresh(ours); }, [&] {
    ExportRequest r;
    r.image = src;
    r.output_dir = ours;
    r.format = ExportFormat::tiff16;
    if (auto done = export_image_task(r); !done) std::cerr << done.error() << "\n";
  });
  const double t_vips = median3([&] { fresh(vips); },
                                [&] { sh("vips tiffsave " + src.string() + " " + (vips / "photo16.tif").string()); });
  std::printf("export one 24 MP 16-bit PNG -> 16-bit TIFF\n");
  std::printf("  tarvilo export_image     %7.2f s\n", t_ours);
  std::printf("  vips tiffsave            %7.2f s  (tarvilo/vips %.2f)\n", t_vips, t_ours / t_vips);
}

void bench_histogram(const fs::path& corpus) {
  const auto files = make_corpus(corpus);
  const size_t n = std::min<size_t>(10, files.size());
  std::vector<double> ours, whole;
  for (size_t i = 0; i < n; ++i) {
    // (distinct photos: the last source is kept, so each one decodes)
    ours.push_back(seconds([&] {
      if (!compute_histogram(files[i], std::nullopt)) std::abort();
    }));
    whole.push_back(seconds([&] {
      auto decoded = codecs::decode_file(files[i]);
      if (!decoded) std::abort();
      (void)count_histogram(reduce_for_histogram(*decoded));
    }));
  }
  std::sort(ours.begin(), ours.end());
  std::sort(whole.begin(), whole.end());
  std::printf("histogram of a 24-megapixel JPEG, median of %zu [load %s]\n", n, bench::load_average().c_str());
  std::printf("  compute_histogram (rows of the sample)  %6.1f ms, %5.1f MB of pixels\n", ours[n / 2] * 1e3,
              double(kWidth) * 3 * 341 / 1e6);
  std::printf("  whole decode, then the sample           %6.1f ms, %5.1f MB of pixels  (ours/whole %.2f)\n",
              whole[n / 2] * 1e3, double(kWidth) * kHeight * 3 / 1e6, ours[n / 2] / whole[n / 2]);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path corpus = argc > 1 ? fs::path(argv[1]) : fs::path("/tmp/tarvilo-bench-export");
  const std::string which = argc > 2 ? argv[2] : "all";
  const int jobs = int(std::min(8u, std::max(1u, std::thread::hardware_concurrency())));
  setenv("XDG_CACHE_HOME", (corpus / "cache").c_str(), 1);
  if (which == "all" || which == "jpeg") bench_jpeg(corpus, jobs);
  if (which == "all" || which == "tiff") bench_tiff(corpus);
  if (which == "all" || which == "histogram") bench_histogram(corpus);
  return 0;
}
