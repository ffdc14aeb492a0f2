// What every algorithm of one similarity run shares: the algorithm names, the
// progress reporter with its cancel check, the run's worker pool, the input
// grouped by folder, capture time and GPS position with the pair filter, and
// the union-find grouping. "Index" is always a position in the run's input
// list, and every per-image result list has one entry per input.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/states.h"

namespace tarvilo::similarity {

enum class SimilarityAlgorithm : uint8_t {
  dHash,
  aHash,
  doubleGradient,
  vertGradient,
  aiCosine,
  dinoV2SmallCosine,
  exact,
  exifDateTime,
  exifGps,
};

// "dHash", "aHash", ... as options and hashes.json spell them.
std::string_view serialized_name(SimilarityAlgorithm a);
// "DHash", "AHash", ... as hash cache keys spell them.
std::string_view display_name(SimilarityAlgorithm a);
std::optional<SimilarityAlgorithm> algorithm_from_serialized(std::string_view name);
bool is_hash_algorithm(SimilarityAlgorithm a);

// One per run, shared by every thread of the run. The callback is called
// under the lock, so the front-end sees the percentages in order.
class ProgressReporter {
 public:
  using Callback = std::function<void(uint8_t)>;
  ProgressReporter(Callback callback, CancelFlag cancel) : callback_(std::move(callback)), cancel_(std::move(cancel)) {}
  // Sends p when it is above the last value sent; nothing once cancelled.
  void report(uint8_t p);
  bool cancelled() const { return cancel_ && cancel_->load(); }

 private:
  Callback callback_;
  CancelFlag cancel_;
  std::mutex mutex_;
  bool has_last_ = false;
  uint8_t last_ = 0;
};

// Runs f(i) for i in [0, n) on a pool of min(online CPUs, 6) threads built
// for this step and dropped after it (the process-wide pool when one cannot
// be built).
void run_on_analysis_pool(size_t n, const std::function<void(size_t)>& f);
unsigned analysis_pool_size();

struct FolderGroup {
  std::filesystem::path folder;
  std::vector<size_t> indices;  // ascending
};
// Folders in order of first appearance; a path without a parent counts as ".".
std::vector<FolderGroup> group_by_folder(const std::vector<std::filesystem::path>& paths);

struct GeoPosition {
  double latitude = 0;   // degrees, south negative
  double longitude = 0;  // degrees, west negative
};
struct ExifFeatures {
  std::vector<std::optional<int64_t>> capture_time;  // seconds, the camera's clock read as UTC
  std::vector<std::optional<GeoPosition>> position;
};
struct PairConditions {
  bool time_window_present = false;
  uint32_t time_window_seconds = 0;
  bool radius_present = false;
  uint32_t radius_meters = 0;
};

// DateTimeOriginal of the EXIF directory and the GPS position, of the bytes
// that hold a file's EXIF block (the file's head).
std::optional<int64_t> capture_time_of_exif(std::span<const uint8_t> head);
std::optional<GeoPosition> position_of_exif(std::span<const uint8_t> head);

// Reads what is wanted of every input on the process-wide pool; progress runs
// from `base` to 85.
ExifFeatures read_exif_features(const std::vector<std::filesystem::path>& paths, bool want_time, bool want_position,
                                uint8_t base, ProgressReporter& reporter);

// Great-circle distance in metres (haversine, Earth radius 6,371 km); NaN
// for coordinates that are not numbers.
double haversine_meters(const GeoPosition& a, const GeoPosition& b);
bool exif_pair_filter(const ExifFeatures& features, size_t i, size_t j, const PairConditions& conditions);

using Groups = std::vector<std::vector<std::string>>;
// Root of x with path halving.
size_t find_root(std::vector<size_t>& parent, size_t x);
// Connected sets of at least two inputs, members ascending, sets ordered by
// their first member, each index replaced by its input path.
Groups union_find_groups(const std::vector<std::filesystem::path>& paths, std::vector<size_t> parent);
// The same ordering rule for index lists already formed.
Groups ordered_groups(const std::vector<std::filesystem::path>& paths, std::vector<std::vector<size_t>> lists);

}  // namespace tarvilo::similarity
