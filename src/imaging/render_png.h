// The PNG writer of large RGB pictures the cache keeps (Nikon renders,
// transformed previews of them). A full-resolution render is tens of
// megabytes of pixels that one zlib stream compresses in over a second; the
// rows are compressed in bands on the data-parallel pool instead and the
// bands joined into one zlib stream (each band ends on a byte boundary with
// a sync flush, the checksums are combined), which any PNG reader decodes.
// Run-length matching only: on filtered photographs it compresses as well as
// full matching at three quarters of the time.
#pragma once
#include <cstdint>
#include <vector>

#include "core/result.h"
#include "imaging/codecs/image.h"

namespace tarvilo {

// Interleaved RGB samples, row after row, 8 or 16 bits (16-bit samples in
// the machine's order); every row gets the Sub filter.
struct RgbView {
  const uint8_t* pixels = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  int bit_depth = 8;
  size_t row_bytes() const { return size_t(width) * 3 * (bit_depth / 8); }
};
Result<std::vector<uint8_t>> encode_render_png(const RgbView& view);
// The same for a decoded picture, which must be 8- or 16-bit RGB.
Result<std::vector<uint8_t>> encode_render_png(const codecs::Image& image);

}  // namespace tarvilo
