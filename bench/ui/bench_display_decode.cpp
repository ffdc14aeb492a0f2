// The preview's display picture of a 24-megapixel camera-like JPEG: what the
// native decode costs per photo (ours, and its steps one by one), against
// decoding the whole picture (what the web view does when it is given the
// file) and the tools a user would reach for, djpeg with DCT scaling and
// vipsthumbnail, in the same run. Then the other formats a folder holds:
// ours against decoding the whole picture. With `--folder DIR`: every JPEG of
// a folder (the fixture generator's varied, grained photos), ours against
// djpeg with DCT scaling, photo by photo.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/timing.h"
#include "fixtures/fixtures.h"
#include "imaging/codecs/codecs.h"
#include "imaging/display_decode.h"
#include "imaging/file_bytes.h"
#include "imaging/image_ops.h"

namespace fs = std::filesystem;
using namespace tarvilo;
using tarvilo::bench::median3;

namespace {

void report(const char* what, double seconds) { std::printf("  %-58s %8.1f ms\n", what, seconds * 1000); }

const auto none = [] {};

// Ours against the whole decode, for one file of another format.
void other_format(const char* name, const fixtures::Bytes& bytes, PixelSize box) {
  std::printf("%s (%.1f MB):\n", name, bytes.size() / 1e6);
  size_t answer = 0;
  report("ours: display picture", median3(none, [&] {
           auto p = make_display_picture(bytes, box);
           answer = p ? p->jpeg.size() : 0;
         }));
  std::printf("  (answer %.0f kB)\n", answer / 1e3);
  report("peer: whole picture decoded", median3(none, [&] { (void)codecs::decode_image(bytes); }));
}

double median_of(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Each JPEG of `dir` made into a display picture and decoded by
// `djpeg -scale 1/4` (process included, as a user would run it), each the
// median of three; the totals and their ratio.
int folder(const fs::path& dir, PixelSize box) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".jpg") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    std::fprintf(stderr, "no JPEG in %s\n", dir.c_str());
    return 1;
  }
  const fs::path out = fs::temp_directory_path() / "tarvilo-bench-display-folder.ppm";
  std::vector<double> ours, djpeg, ratio;
  for (const auto& file : files) {
    const auto bytes = read_file_bytes(file);
    if (!bytes) {
      std::fprintf(stderr, "%s: %s\n", file.c_str(), bytes.error().c_str());
      return 1;
    }
    const double o = median3(none, [&] { (void)make_display_picture(bytes->span(), box); });
    const double d = median3(none, [&] {
      (void)std::system(("djpeg -scale 1/4 -outfile " + out.string() + " " + file.string()).c_str());
    });
    ours.push_back(o);
    djpeg.push_back(d);
    ratio.push_back(o / d);
  }
  fs::remove(out);
  double total_ours = 0, total_djpeg = 0;
  for (size_t i = 0; i < files.size(); ++i) total_ours += ours[i], total_djpeg += djpeg[i];
  std::printf("display pictures of the %zu JPEGs in %s for a %u x %u view (median of 3 each) [load %s]:\n", files.size(),
              dir.c_str(), box.width, box.height, bench::load_average().c_str());
  report("ours: display picture, median per photo", median_of(ours));
  report("peer: djpeg -scale 1/4 (process included), median per photo", median_of(djpeg));
  std::printf("  ours / djpeg: %.2fx over the folder's total, per photo median %.2fx, max %.2fx\n",
              total_ours / total_djpeg, median_of(ratio), *std::max_element(ratio.begin(), ratio.end()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A 1400 x 900 window's preview on a screen of scale 1.
  const PixelSize box{1350, 900};
  if (argc > 2 && std::string(argv[1]) == "--folder") return folder(argv[2], box);
  const bool jpeg_only = argc > 1 && std::string(argv[1]) == "--jpeg";
  const fs::path dir = fs::temp_directory_path() / "tarvilo-bench-display";
  fs::create_directories(dir);
  fixtures::JpegSpec spec;
  spec.width = 6000;
  spec.height = 4000;
  spec.quality = 92;
  spec.grain = 24;
  const auto jpeg = fixtures::make_jpeg(spec);
  const fs::path file = dir / "photo.jpg";
  fixtures::write_file(file, jpeg);
  std::printf("display picture of a 6000 x 4000 JPEG (%.1f MB) for a %u x %u view (median of 3):\n",
              jpeg.size() / 1e6, box.width, box.height);
  size_t answer = 0;
  report("ours: display picture (as answered)", median3(none, [&] {
           auto p = make_display_picture(jpeg, box);
           answer = p ? p->jpeg.size() : 0;
         }));
  std::printf("  (answer %.0f kB)\n", answer / 1e3);
  report("ours through the cache (a photo asked again)", median3(none, [&] { (void)display_picture(file, box); }));
  // The steps: the DCT-scaled decode, the reduction to the fitted size, and
  // what a JPEG encode of the result would add.
  codecs::JpegDecodeOptions scaled;
  scaled.scale_eighths = covering_scale_eighths({6000, 4000}, fit_into_box({6000, 4000}, box));
  scaled.force_rgb = true;
  codecs::Image decoded;
  report("  step: DCT-scaled decode", median3(none, [&] { decoded = *codecs::decode_jpeg(jpeg, scaled); }));
  const PixelSize fitted = fit_into_box({6000, 4000}, box);
  codecs::Image reduced;
  report("  step: reduction to the fitted size",
         median3(none, [&] { reduced = resize_area(decoded, fitted.width, fitted.height); }));
  report("  (a quality-90 JPEG encode of it)", median3(none, [&] {
           codecs::JpegEncodeOptions o;
           o.quality = 90;
           (void)codecs::encode_jpeg(reduced, o);
         }));
  report("peer: whole picture decoded (libjpeg-turbo, no scaling)", median3(none, [&] { (void)codecs::decode_jpeg(jpeg); }));
  const std::string out = (dir / "out").string();
  report("peer: djpeg -scale 1/4 (process included)",
         median3(none, [&] { (void)std::system(("djpeg -scale 1/4 -outfile " + out + ".ppm " + file.string()).c_str()); }));
  report("peer: vipsthumbnail --size 1350x900 (process included)", median3(none, [&] {
           (void)std::system(("vipsthumbnail --size 1350x900 -o " + out + ".jpg " + file.string() + " 2>/dev/null").c_str());
         }));
  if (!jpeg_only) {
    other_format("24-megapixel PNG", fixtures::make_png({.width = 6000, .height = 4000}), box);
    other_format("24-megapixel 16-bit TIFF",
                 fixtures::make_tiff({.width = 6000, .height = 4000, .bit_depth = 16, .rows_per_strip = 64}), box);
    other_format("24-megapixel WebP", fixtures::make_webp({.width = 6000, .height = 4000}), box);
    if (fixtures::heif_encoder_available(false))
      other_format("12-megapixel HEIC", fixtures::make_heif({.width = 4032, .height = 3024}), box);
  }
  fs::remove_all(dir);
  return 0;
}
