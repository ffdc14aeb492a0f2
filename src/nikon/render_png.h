// The PNG writer of the renders. A full-resolution render is tens of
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

// 8- or 16-bit RGB only; every row gets the Sub filter.
Result<std::vector<uint8_t>> encode_render_png(const codecs::Image& image);

}  // namespace tarvilo
