// The search for the JPEG previews a RAW file embeds, the DNG first-image
// preview, the RAW orientation reader and the orientation written into an
// extracted preview.
#include <cstddef>
#include <cstdint>
#include <span>

#include "imaging/embedded_preview.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvilo;
  std::span<const uint8_t> file(data, size);
  auto best = scan_embedded_jpegs(file, 0);
  // The streamed form: starts collected chunk by chunk, then the same scan.
  SoiPositions starts;
  const size_t chunk = 4096;
  for (size_t at = 0; at < size; at += chunk) starts.feed_chunk(file.subspan(at, std::min(chunk, size - at)), at);
  (void)scan_embedded_jpegs(file, size / 3, starts.positions());
  (void)dng_first_image_preview(file);
  const uint32_t orientation = read_raw_orientation(file);
  if (best && best->offset <= size && best->length <= size - best->offset)
    (void)embed_orientation(file.subspan(best->offset, best->length), orientation == 1 ? 6 : orientation);
  (void)embed_orientation(file, 8);
  return 0;
}
