// The readers of the Nikon helper's reply lines (the bridge's only outside
// bytes besides the pixel file, whose length alone is read).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "nikon/bridge.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvilo;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto info = parse_nikon_info(text)) (void)nikon_info_to_json(*info);
  (void)parse_dimensions(text);
  (void)parse_auto_white_balance(text);
  return 0;
}
