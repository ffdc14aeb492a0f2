// The record reader from a value the command layer parsed (save_sidecar's
// `data`): any JSON, however deep, is a record or an error text, and a
// record that reads must also write and read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json.h"
#include "records/sidecar.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvilo;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded()) return 0;
  auto record = sidecar_from_json(value);
  (void)develop_from_json(value);
  (void)transform_from_json(value);
  if (!record) {
    if (record.error().empty()) std::abort();  // every refusal says why
    return 0;
  }
  const Sidecar normal = normalize_sidecar(*record);
  auto again = sidecar_from_json(sidecar_to_value(normal));
  if (!again || sidecar_to_pretty_json(normalize_sidecar(*again)) != sidecar_to_pretty_json(normal)) std::abort();
  return 0;
}
