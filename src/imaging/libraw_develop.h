// Development of generic RAW files (every make but Nikon) from their raw
// data through LibRaw, kept as a 16-bit PNG in the cache folder so that each
// RAW file version is developed once.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/poisonable_mutex.h"
#include "core/result.h"

namespace tarvilo {

struct Rgb16Image {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint16_t> samples;  // R, G, B per pixel, row by row
};

// Whoever holds it is the only user of LibRaw in the process: LibRaw needs
// hundreds of megabytes per development.
PoisonableMutex& libraw_lock();

// The cache key text mixes the LibRaw version the developments were tuned
// for; it is kept as it is so cached developments stay valid across builds.
inline constexpr std::string_view kLibrawKeyTag = "libraw-0.22.0-srgb16-v1";

// "generic-raw-<key>.png" in the cache folder for this file version.
Result<std::filesystem::path> generic_raw_path(const std::filesystem::path& raw);

// The cached development's path, developed first when missing.
Result<std::filesystem::path> develop_generic_raw(const std::filesystem::path& raw);

// The development itself; in probe mode only checks LibRaw can open the file
// and answers nothing.
Result<std::optional<Rgb16Image>> libraw_develop(const std::filesystem::path& raw, bool probe_only);

// How many LibRaw developments (not probes) this process ran; for tests that
// check concurrent requests develop once.
uint64_t libraw_development_count();

}  // namespace tarvilo
