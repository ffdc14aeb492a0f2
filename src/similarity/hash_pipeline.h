// The perceptual hash of every input of a run: cached ones from each
// folder's hashes.json, the others computed on the run's pool and stored
// back, also when the run is cancelled half-way.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "similarity/core.h"

namespace tarvilo::similarity {

struct HashResults {
  std::vector<std::optional<std::vector<uint8_t>>> hashes;  // one per input
  size_t count = 0;                                          // inputs with a hash
};

// `size` is the clamped hash size (8..32); progress runs up to 70.
HashResults hash_grouping(const std::vector<std::filesystem::path>& paths, SimilarityAlgorithm algorithm,
                          uint32_t size, ProgressReporter& reporter);

// A photo's modification time in whole seconds since the epoch; 0 when it
// cannot be read or lies before the epoch.
uint64_t mtime_seconds(const std::filesystem::path& path);

// The last component when it is an ordinary file name (not a root, ".",
// ".."), invalid UTF-8 replaced; nothing otherwise.
std::optional<std::string> file_name_of(const std::filesystem::path& path);

}  // namespace tarvilo::similarity
