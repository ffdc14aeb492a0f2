// hashes.json: the perceptual hashes of a photo folder, kept in its data
// folder so that a second run over the folder decodes only new or changed
// photos. Entries are keyed by file name, algorithm and hash size, so the
// hashes of several algorithms and sizes live side by side.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/result.h"
#include "similarity/core.h"

namespace tarvilo::similarity {

inline constexpr uint32_t kHashCacheVersion = 4;
inline constexpr std::string_view kHashCacheFile = "hashes.json";

struct HashEntry {
  std::string name;   // the photo's file name
  uint64_t mtime = 0; // whole seconds since the epoch when it was hashed
  SimilarityAlgorithm algorithm = SimilarityAlgorithm::dHash;
  uint32_t hash_size = 0;
  std::vector<uint8_t> hash_bits;
};

struct HashCache {
  uint32_t version = kHashCacheVersion;
  std::unordered_map<std::string, HashEntry> entries;
};

// name U+001F display name U+001F size, e.g. "IMG_0001.JPG\x1f" "DHash\x1f" "8".
std::string hash_cache_key(std::string_view file_name, SimilarityAlgorithm algorithm, uint32_t size);

// Pretty JSON, two-space indented, keys in the stored order.
std::string hash_cache_to_text(const HashCache& cache);
// Every key required, algorithm one of the nine names, bits 0..255; the
// version is read as stored (the caller decides what to do with another).
Result<HashCache> hash_cache_from_text(std::string_view text);

// The folder's cache (current data folder, else the legacy one); empty for a
// missing, unreadable or malformed file or another version.
HashCache load_hash_cache(const std::filesystem::path& folder);
// Writes the cache into the folder's current data folder (created or
// migrated first). Failures are only answered: a cache is worth losing
// before a run is.
Status save_hash_cache(const std::filesystem::path& folder, const HashCache& cache);

}  // namespace tarvilo::similarity
