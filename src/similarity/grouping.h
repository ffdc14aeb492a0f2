// One similarity run: the options, the choice of algorithm and the grouping
// loop of each algorithm over the per-photo values the pipelines deliver.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "commands/command.h"
#include "core/result.h"
#include "similarity/core.h"

namespace tarvilo::similarity {

struct SimilarGroupOptions {
  std::optional<uint32_t> hash_size;
  std::optional<uint32_t> threshold;
  std::optional<std::string> algorithm;
  std::optional<uint32_t> exif_time_window_seconds;
  std::optional<uint32_t> exif_gps_radius_meters;
};

// The `options` argument: absent or null is the defaults; each key optional
// (null too), other keys ignored; a value of the wrong type is the command's
// argument error.
Result<SimilarGroupOptions> read_group_options(const Args& args);

// Case-insensitive (ASCII) whole-name match; every unknown name is dHash.
SimilarityAlgorithm choose_algorithm(std::string_view name);

// The limits the options give.
struct RunSettings {
  SimilarityAlgorithm algorithm = SimilarityAlgorithm::dHash;
  uint32_t hash_size = 8;        // clamped to 8..32
  uint32_t limit = 10;           // min(threshold, 99999)
  float cosine_min = 0.5f;       // threshold clamped to 50..99, / 100
  int64_t time_window_seconds = 600;  // exifDateTime: max(limit, 1) minutes
  double radius_meters = 10;     // exifGps: max(limit, 1) metres
  PairConditions conditions;
};
RunSettings run_settings(const SimilarGroupOptions& options);

// Leader grouping: each photo not yet taken opens a group and takes every
// later free photo within `limit` bits of it (and passing the pair filter).
Groups hash_leader_groups(const std::vector<std::filesystem::path>& paths,
                          const std::vector<std::optional<std::vector<uint8_t>>>& hashes, uint32_t limit,
                          const ExifFeatures& features, const PairConditions& conditions, ProgressReporter& reporter);
// Linked runs of photos no more than `window` seconds apart (and with a
// radius, no further apart than it).
Groups capture_time_groups(const std::vector<std::filesystem::path>& paths, const ExifFeatures& features,
                           int64_t window, const PairConditions& conditions, ProgressReporter& reporter);
// Linked sets of photos within `radius` metres (and with a window, taken
// within it).
Groups gps_groups(const std::vector<std::filesystem::path>& paths, const ExifFeatures& features, double radius,
                  const PairConditions& conditions, ProgressReporter& reporter);
// Photos whose content hashes are equal.
Groups equal_hash_groups(const std::vector<std::filesystem::path>& paths,
                         const std::vector<std::optional<uint64_t>>& hashes);

// The whole run: groups, nothing when cancelled, or one error text. Sends 0
// first and, on success, 100 last.
Result<std::optional<Groups>> group_similar_images_task(const std::vector<std::filesystem::path>& paths,
                                                        const SimilarGroupOptions& options,
                                                        ProgressReporter::Callback progress, CancelFlag cancel);

}  // namespace tarvilo::similarity
