// The export's colour decisions over any file: container parsing, the PNG
// iCCP inflation (capped) and the profile checks must answer, never crash.
#include <cstddef>
#include <cstdint>
#include <span>

#include "export/source_icc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvilo;
  const std::span<const uint8_t> bytes(data, size);
  (void)resolve_source_icc_bytes(bytes, false);
  (void)png_iccp_payload(bytes);
  return 0;
}
