// The small JSON description kept beside each cached thumbnail.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "imaging/thumbnails.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvilo;
  if (auto t = parse_thumbnail(std::string_view(reinterpret_cast<const char*>(data), size)))
    (void)thumbnail_text(*t);
  return 0;
}
