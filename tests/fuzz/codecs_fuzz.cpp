// Format sniffing, probing and decoding of every image format, through the
// same entry points the previews and thumbnails use.
#include <cstddef>
#include <cstdint>
#include <span>

#include "imaging/codecs/codecs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvilo::codecs;
  std::span<const uint8_t> bytes(data, size);
  // A small pixel cap: a damaged size field must be refused or decoded, and
  // a few megapixels reach every code path without gigabyte allocations.
  const DecodeLimits limits{.max_pixels = 1 << 22};
  const ImageFormat format = sniff_format(bytes);
  (void)probe_image(bytes);
  auto image = decode_image(bytes, limits);
  if (image) (void)to_rgb8(*image);
  if (format == ImageFormat::jpeg) {
    // The options the thumbnail and preview paths use: scaled, strict.
    (void)decode_jpeg(bytes, {.cover_size = 160, .force_rgb = true, .read_to_end = true,
                              .refuse_warnings = true, .limits = limits});
  }
  return 0;
}
