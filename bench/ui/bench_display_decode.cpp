// The preview's display picture of a 24-megapixel camera-like JPEG: what the
// native decode costs per photo (ours, and its steps one by one), against
// decoding the whole picture (what the web view does when it is given the
// file) and the tools a user would reach for, djpeg with DCT scaling and
// vipsthumbnail, in the same run. Then the other formats a folder holds:
// ours against decoding the whole picture.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/support/timing.h"
#include "fixtures/fixtures.h"
#include "imaging/codecs/codecs.h"
#include "imaging/display_decode.h"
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

}  // namespace

int main(int argc, char** argv) {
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
  // A 1400 x 900 window's preview on a screen of scale 1.
  const PixelSize box{1350, 900};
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
