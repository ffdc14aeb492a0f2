// The cache-location settings file read at every start.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cache/cache_location.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)tarvilo::parse_cache_location_settings(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
