// The EXIF rewrites of the export and the overwrite and the replacement of
// the EXIF thumbnail: every offset comes from the file, so any payload must
// be refused or rewritten in bounds.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "export/jpeg_export.h"
#include "export/overwrite.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvilo;
  std::vector<uint8_t> payload = {'E', 'x', 'i', 'f', 0, 0};
  payload.insert(payload.end(), data, data + size);
  const size_t before = payload.size();
  (void)rewrite_export_exif(payload, 70000, 1234);
  if (payload.size() != before) __builtin_trap();
  JpegSegment s{0xE1, std::string(payload.begin(), payload.end()), ""};
  auto out = source_exif_segments({s}, MetadataMergeOptions{});
  if (out.size() != 1 || out[0].payload.size() != before) __builtin_trap();
  // The thumbnail replacement follows IFD1's offsets from the same bytes;
  // it may shrink the payload but never grows one past a segment's size.
  const std::vector<uint8_t> thumbnail(size & 0x3FF, 0x5A);
  const size_t fits = std::max<size_t>(payload.size(), 65533);
  if (rewrite_exif_sizes(payload, 640, 480)) {
    (void)replace_exif_thumbnail(payload, [&] { return thumbnail; });
    if (payload.size() > fits) __builtin_trap();
  }
  return 0;
}
