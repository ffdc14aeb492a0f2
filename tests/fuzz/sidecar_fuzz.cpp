// The per-photo record reader, and the writers over whatever it accepted
// (a record that reads must also write and read back).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json_strict.h"
#include "records/sidecar.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvilo;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto record = sidecar_from_text(text);
  if (!record) return 0;
  const Sidecar normal = normalize_sidecar(*record);
  const std::string pretty = sidecar_to_pretty_json(normal);
  (void)sidecar_to_value(normal);
  auto again = sidecar_from_text(pretty);
  if (!again) std::abort();  // what the writer wrote, the reader must take
  return 0;
}
