// The preview's display picture of a 24-megapixel camera-like JPEG: what the
// native decode costs per photo (ours), against decoding the whole picture
// (what the web view does when it is given the file) and the tools a user
// would reach for, djpeg with DCT scaling and vipsthumbnail, in the same run.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/support/timing.h"
#include "fixtures/fixtures.h"
#include "imaging/codecs/codecs.h"
#include "imaging/display_decode.h"

namespace fs = std::filesystem;
using namespace tarvilo;
using tarvilo::bench::median3;

namespace {

void report(const char* what, double seconds) { std::printf("  %-52s %8.1f ms\n", what, seconds * 1000); }

}  // namespace

int main() {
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
  const PixelSize box{1200, 800};
  std::printf("display picture of a 6000 x 4000 JPEG (%.1f MB) for a %u x %u view (median of 3):\n",
              jpeg.size() / 1e6, box.width, box.height);
  size_t answer = 0;
  const auto none = [] {};
  report("ours: DCT-scaled decode, reduce, encode", median3(none, [&] {
           auto p = make_display_picture(jpeg, box);
           answer = p ? p->jpeg.size() : 0;
         }));
  std::printf("  (answer %.0f kB)\n", answer / 1e3);
  report("ours through the cache (a photo asked again)", median3(none, [&] { (void)display_picture(file, box); }));
  report("peer: whole picture decoded (libjpeg-turbo, no scaling)", median3(none, [&] { (void)codecs::decode_jpeg(jpeg); }));
  const std::string out = (dir / "out").string();
  report("peer: djpeg -scale 1/4 (process included)",
         median3(none, [&] { (void)std::system(("djpeg -scale 1/4 -outfile " + out + ".ppm " + file.string()).c_str()); }));
  report("peer: vipsthumbnail --size 1200x800 (process included)", median3(none, [&] {
           (void)std::system(("vipsthumbnail --size 1200x800 -o " + out + ".jpg " + file.string() + " 2>/dev/null").c_str());
         }));
  fs::remove_all(dir);
  return 0;
}
