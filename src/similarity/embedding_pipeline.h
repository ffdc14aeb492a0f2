// Embeddings of a run's photos through the per-folder caches: the model runs
// only on photos that are new or changed since their vector was stored.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "similarity/core.h"
#include "similarity/embedding_model.h"

namespace tarvilo::similarity {

struct AiEmbeddingEntry {
  uint64_t mtime = 0;
  std::vector<float> embedding;
};
struct AiEmbeddingCache {
  uint32_t embedding_dim = 0;       // 0 when absent in the file
  uint32_t preprocess_version = 0;  // 0 when absent in the file
  std::map<std::string, AiEmbeddingEntry> entries;
};

// Pretty JSON, floats in their shortest 32-bit form.
std::string embedding_cache_to_text(const AiEmbeddingCache& cache);
Result<AiEmbeddingCache> embedding_cache_from_text(std::string_view text);
// The folder's cache when it is valid for the model, else an empty one.
AiEmbeddingCache load_embedding_cache(const std::filesystem::path& folder, EmbeddingModel model);

// One optional unit vector per input; progress up to 70. Cached vectors
// computed before a cancel are saved all the same.
std::vector<std::optional<std::vector<float>>> embedding_grouping(const std::vector<std::filesystem::path>& paths,
                                                                 EmbeddingModel model, ProgressReporter& reporter);

}  // namespace tarvilo::similarity
