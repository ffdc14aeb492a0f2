// The strict JSON reader under both option sets the record readers use.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json_strict.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvilo;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto v = parse_strict_json(text)) (void)position_suffix(v->end);
  (void)parse_strict_json(text, {.refuse_duplicate_keys = true, .max_depth = 16, .overflow_to_infinity = true});
  return 0;
}
