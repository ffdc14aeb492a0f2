// Both JPEG segment splitters (the rating mirror's and the imaging one), and
// writing back what they read.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "imaging/jpeg_segments.h"
#include "records/jpeg_segments.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvilo;
  if (auto segments = split_jpeg_segments(std::string_view(reinterpret_cast<const char*>(data), size)))
    (void)join_jpeg_segments(*segments);
  if (auto jpeg = parse_jpeg_segments(std::span<const uint8_t>(data, size))) {
    (void)has_four_components(*jpeg);
    (void)jpeg_icc_profile(*jpeg);
    (void)find_exif_segment(*jpeg);
    (void)serialize_jpeg(*jpeg);
  }
  return 0;
}
