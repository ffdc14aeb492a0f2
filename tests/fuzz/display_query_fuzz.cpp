// The display size an asset address asks for: any text the page could send.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shell/schemes_logic.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view uri(reinterpret_cast<const char*>(data), size);
  auto box = tarvilo::display_box_of(uri);
  if (box && *box) {
    const auto& b = **box;
    if (b.width == 0 || b.height == 0 || b.width > 16384 || b.height > 16384) __builtin_trap();
  }
  return 0;
}
