// The capture-time cache file read at start-up, and writing back what it
// accepted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "browse/taken_at_cache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvilo::browse;
  auto entries = parse_taken_at_cache(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!entries) return 0;
  auto again = parse_taken_at_cache(taken_at_cache_json(*entries));
  if (!again || again->size() != entries->size()) std::abort();  // the writer's text must read back whole
  return 0;
}
