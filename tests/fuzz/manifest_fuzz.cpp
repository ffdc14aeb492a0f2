// The update manifest fetched from the maker's site, and the version texts
// it carries.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "updater/updater.h"
#include "updater/version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvilo::updater;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  UpdaterConfig config;
  config.current_version = "0.3.1";
  if (auto offer = offer_from_manifest(config, text); offer && *offer) (void)parse_version((*offer)->version);
  (void)parse_version(text);
  return 0;
}
