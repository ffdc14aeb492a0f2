// The preview's display picture of outside bytes (a photo of any format,
// damaged anywhere), and the display size an asset address asks for.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "imaging/display_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvilo;
  std::span<const uint8_t> bytes(data, size);
  // A small pixel cap: a damaged size field must be refused or decoded, and
  // a few megapixels reach every code path without gigabyte allocations.
  const codecs::DecodeLimits limits{.max_pixels = 1 << 22};
  // The box comes from the first bytes so the fit and scale arithmetic sees
  // odd sizes too; the whole input is still the photo.
  const uint32_t w = size > 0 ? 1 + data[0] * 7u : 64;
  const uint32_t h = size > 1 ? 1 + data[1] * 5u : 48;
  auto picture = make_display_picture(bytes, {w, h}, limits);
  if (picture && (picture->width > w || picture->height > h || picture->jpeg.empty())) __builtin_trap();
  return 0;
}
