// bench_analysis [corpus folder] [render | focus | exif]
//
// 1. render_edits on a 24-megapixel RGB picture (straightening 3 degrees with
//    fill, a crop, a tone change, resize to a 2048 long edge), against libvips
//    doing the same steps (vips similarity with bicubic interpolation,
//    extract_area, linear, resize --kernel lanczos3), each step one vips
//    process on the native .v format in memory-backed /dev/shm when present.
// 2. Focus scores of 200 generated 24-megapixel JPEGs with all cores, against
//    the floor of decoding them at the same DCT scale alone
//    (djpeg -scale 1/4, one process per file, as many at once as cores).
// 3. read_exif_index of 1,000 photos on one thread, against
//    exiftool -T reading the same five fields of the same files.
//
// The corpus is generated once into the folder (default
// /tmp/tarvilo-bench-analysis) and reused. Every figure is the median of
// three runs with a warm page cache.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/timing.h"
#include "core/parallel.h"
#include "exif/summaries.h"
#include "fixtures/analysis_photos.h"
#include "imaging/focus.h"
#include "imaging/render_edits.h"

namespace fs = std::filesystem;
using namespace tarvilo;

namespace {

using tarvilo::bench::median3;
using tarvilo::bench::seconds;

constexpr uint32_t kWidth = 6000, kHeight = 4000;
constexpr int kFocusFiles = 200;
constexpr int kExifFiles = 1000;

void shell(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) std::cerr << "command failed: " << cmd << "\n";
}

void report(const char* what, double ours, const char* peer_name, double peer) {
  std::printf("%-28s ours %8.3f s   %-26s %8.3f s   ratio peer/ours %.2f\n", what, ours, peer_name, peer, peer / ours);
}

// ---- 1. render ----

void bench_render(const fs::path& dir) {
  fs::create_directories(dir);
  codecs::Image src;
  src.width = kWidth;
  src.height = kHeight;
  src.channels = 3;
  src.pixels = fixtures::camera_like_rgb(kWidth, kHeight, 3);
  const fs::path ppm = dir / "render.ppm", v = dir / "render.v";
  if (!fs::exists(v)) {
    std::ofstream out(ppm, std::ios::binary);
    out << "P6\n" << kWidth << " " << kHeight << "\n255\n";
    out.write(reinterpret_cast<const char*>(src.pixels.data()), std::streamsize(src.pixels.size()));
    out.close();
    shell("vips copy '" + ppm.string() + "' '" + v.string() + "'");
    fs::remove(ppm);
  }
  Sidecar s;
  s.transform.rotation = 3;
  s.transform.fill_rotation = true;
  s.transform.crop = CropRect{0.05f, 0.05f, 0.9f, 0.9f};
  s.develop.exposure = 0.3f;
  s.develop.contrast = 10;
  const Resize resize{"longEdge", 2048, false};
  codecs::Image input;
  uint32_t out_w = 0, out_h = 0;
  const double ours = median3([&] { input = src; }, [&] {
    const codecs::Image out = render_edits(std::move(input), s, resize);
    out_w = out.width;
    out_h = out.height;
  });
  // The same steps with vips: the fill scale, the crop of the filled frame
  // inside the grown canvas, a gain for the tone, the Lanczos reduction.
  const RotationPlan plan = rotation_plan(kWidth, kHeight, 3, true);
  const fs::path tmp = fs::exists("/dev/shm") ? fs::path("/dev/shm") / "tarvilo-bench-vips" : dir / "vips-tmp";
  fs::create_directories(tmp);
  const double c = std::cos(3 * M_PI / 180), sn = std::sin(3 * M_PI / 180);
  const uint32_t grown_w = uint32_t(std::ceil(plan.k * (c * kWidth + sn * kHeight)));
  const uint32_t grown_h = uint32_t(std::ceil(plan.k * (sn * kWidth + c * kHeight)));
  const uint32_t left = (grown_w - kWidth) / 2 + uint32_t(0.05 * kWidth), top = (grown_h - kHeight) / 2 + uint32_t(0.05 * kHeight);
  const uint32_t cw = uint32_t(0.9 * kWidth), ch = uint32_t(0.9 * kHeight);
  const double scale = 2048.0 / cw;
  char cmd[2048];
  std::snprintf(cmd, sizeof cmd,
                "cd '%s' && vips similarity '%s' a.v --angle 3 --scale %.7f --interpolate bicubic && "
                "vips extract_area a.v b.v %u %u %u %u && vips linear b.v c.v 1.23 0 && "
                "vips resize c.v d.v %.7f --kernel lanczos3",
                tmp.c_str(), v.c_str(), plan.k, left, top, cw, ch, scale);
  const double peer = median3([] {}, [&] { shell(cmd); });
  std::printf("render_edits 6000x4000 RGB -> %ux%u\n", out_w, out_h);
  report("render_edits", ours, "vips (4 steps)", peer);
  fs::remove_all(tmp);
}

// ---- 2. focus ----

std::vector<fs::path> make_focus_corpus(const fs::path& dir) {
  fs::create_directories(dir);
  std::vector<fs::path> files(kFocusFiles);
  for (int i = 0; i < kFocusFiles; ++i) files[i] = dir / ("photo_" + std::to_string(1000 + i) + ".jpg");
  if (std::all_of(files.begin(), files.end(), [](const fs::path& p) { return fs::exists(p); })) return files;
  const auto rgb = fixtures::camera_like_rgb(kWidth, kHeight, 9);
  parallel_for_index(files.size(), [&](size_t i) {
    if (!fs::exists(files[i])) fixtures::write_file(files[i], fixtures::rgb_jpeg(kWidth, kHeight, rgb, 90));
  });
  return files;
}

void bench_focus(const fs::path& dir) {
  const auto files = make_focus_corpus(dir);
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::vector<double> scores(files.size(), -1);
  const AnalysisContext context;
  const double ours = median3([] {}, [&] {
    parallel_for_index(files.size(), [&](size_t i) {
      FocusJob job{files[i].string(), {}, "k", *file_mtime_secs(files[i])};
      auto m = compute_focus_score(job, context);
      scores[i] = m ? m->score : -1;
    });
  });
  const int measured = int(std::count_if(scores.begin(), scores.end(), [](double s) { return s >= 0; }));
  const std::string cmd = "ls '" + dir.string() + "'/*.jpg | xargs -P " + std::to_string(cores) +
                          " -n 1 djpeg -scale 1/4 -outfile /dev/null";
  const double floor = median3([] {}, [&] { shell(cmd); });
  std::printf("focus scores of %d 24-megapixel JPEGs on %u cores (%d measured)\n", kFocusFiles, cores, measured);
  report("focus scores", ours, "djpeg -scale 1/4 (floor)", floor);
  std::printf("%-28s ours / floor %.2f (goal at most 1.30)\n", "", ours / floor);
}

// ---- 3. EXIF index ----

std::vector<fs::path> make_exif_corpus(const fs::path& dir) {
  fs::create_directories(dir);
  std::vector<fs::path> files(kExifFiles);
  for (int i = 0; i < kExifFiles; ++i) files[i] = dir / ("IMG_" + std::to_string(10000 + i) + ".jpg");
  if (std::all_of(files.begin(), files.end(), [](const fs::path& p) { return fs::exists(p); })) return files;
  const auto rgb = fixtures::camera_like_rgb(640, 480, 4);
  parallel_for_index(files.size(), [&](size_t i) {
    exif::WriterIfd ifd0, sub;
    ifd0.add_ascii(exif::kTagMake, "Canon");
    ifd0.add_ascii(exif::kTagModel, "Canon EOS R5");
    ifd0.add_ascii(exif::kTagSoftware, "Firmware 1.8.1");
    sub.add_ascii(exif::kTagDateTimeOriginal, "2024:05:01 09:30:" + std::to_string(10 + i % 50));
    sub.add_rational(exif::kTagExposureTime, {{1, 250}});
    sub.add_rational(exif::kTagFNumber, {{56, 10}});
    sub.add_short(exif::kTagPhotographicSensitivity, {uint16_t(100 + i)});
    sub.add_rational(exif::kTagFocalLength, {{uint32_t(240 + i), 10}});
    sub.add_ascii(exif::kTagLensModel, "RF24-70mm F2.8 L IS USM");
    sub.add_rational(exif::kTagLensSpecification, {{24, 1}, {70, 1}, {28, 10}, {28, 10}});
    fixtures::write_file(files[i], fixtures::rgb_jpeg(640, 480, rgb, 90, fixtures::exif_block_of(ifd0, sub)));
  });
  return files;
}

void bench_exif(const fs::path& dir) {
  const auto files = make_exif_corpus(dir);
  size_t entries = 0;
  const double ours = median3([] {}, [&] {
    entries = 0;
    for (const auto& f : files)
      if (exif::read_exif_index_entry(f)) ++entries;
  });
  const std::string cmd = "exiftool -q -T -Make -Model -LensModel -FocalLength -ISO -DateTimeOriginal '" +
                          dir.string() + "'/*.jpg > /dev/null";
  const double peer = median3([] {}, [&] { shell(cmd); });
  std::printf("read_exif_index of %d photos on one thread (%zu entries)\n", kExifFiles, entries);
  report("read_exif_index", ours, "exiftool -T", peer);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::path("/tmp/tarvilo-bench-analysis");
  const std::string only = argc > 2 ? argv[2] : "";
  if (only.empty() || only == "render") bench_render(dir / "render");
  if (only.empty() || only == "focus") bench_focus(dir / "focus");
  if (only.empty() || only == "exif") bench_exif(dir / "exif");
  return 0;
}
