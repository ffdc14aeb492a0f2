// The Nikon AF-point reader: the JPEG segment walk, both TIFF walks and the
// maker note, over whole files and over the bytes taken as a maker note.
#include <cstddef>
#include <cstdint>
#include <span>

#include "imaging/nikon_af.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  if (auto p = tarvilo::nikon_af_point_from_bytes(bytes)) {
    if (!(p->x > 0 && p->x < 1 && p->y > 0 && p->y < 1)) __builtin_trap();
  }
  (void)tarvilo::read_nikon_af_info(bytes);
  for (uint16_t tag : {uint16_t(7), uint16_t(183), uint16_t(272), uint16_t(34665)})
    (void)tarvilo::find_ifd_entry(bytes, size > 8 ? data[4] : 8, tag);
  return 0;
}
