/*
 * Sorts photos into groups that look alike, are identical, or were taken close together in time or
 * place. group_similar_images_task turns the options into settings, picks one mode and returns the
 * groups, an error, or an empty optional for a cancelled run. Apart from the refused neural modes,
 * a mode first gathers data per photo and then groups: the hash mode compares photos with a
 * group's leader, the time and place modes join pairs into chains with union-find, and the exact
 * mode collects equal hashes. Index i means the same photo in paths, hashes and features.
 */
#include "similarity/grouping.h"

#include <algorithm>
#include <map>

#include "cache/prune.h"
#include "imaging/raw_paths.h"
#include "similarity/content_hash.h"
#include "similarity/hash_pipeline.h"
#include "similarity/perceptual_hash.h"
#include "similarity/texts.h"

namespace tarvilo::similarity {

namespace fs = std::filesystem;

namespace {

// A larger threshold acts as this one, whether it is read as bits, minutes or metres.
constexpr uint32_t kLimitCap = 99999;

// There are three outcomes: an absent key succeeds with an empty optional, a valid number fills
// it, and anything else is an error, so a bad value does not pass for a missing one.
Result<std::optional<uint32_t>> optional_u32(const Args& options, std::string_view key) {
  auto v = options.optional_value(key);
  if (!v) return fail(std::move(v).error());
  if (!*v) return std::optional<uint32_t>{};
  auto n = options.u32(key);
  if (!n) return fail(std::move(n).error());
  return std::optional<uint32_t>{*n};
}

// Maps the grouping loop to 85..98: index 50 of 100 gives 85 + 7 = 92, and the last one gives 85 +
// 13 = 98. The 100 is left to the task. The max avoids a division by zero.
uint8_t loop_progress(size_t i, size_t n) { return uint8_t(85 + i * 14 / std::max<size_t>(n, 1)); }

std::string none_hashed_text(std::string_view head, size_t n) {
  return std::string(head) + std::to_string(n) + std::string(texts::kNoneOfTail);
}

// A cancelled run answers null: its partial groups are of no use.
using Branch = Result<std::optional<Groups>>;
Branch cancelled_or(Groups groups, const ProgressReporter& reporter) {
  if (reporter.cancelled()) return std::optional<Groups>{};
  return std::optional<Groups>{std::move(groups)};
}

Branch run_hash_mode(const std::vector<fs::path>& paths, const RunSettings& s, ProgressReporter& reporter) {
  HashResults hashes = hash_grouping(paths, s.algorithm, s.hash_size, reporter);
  if (hashes.count < 2) {
    // Two or more photos without a single hash point to a failure and give an error; exactly one
    // hash is a valid run with nothing to compare.
    if (paths.size() >= 2 && hashes.count == 0) return fail(none_hashed_text(texts::kHashFailedHead, paths.size()));
    return std::optional<Groups>{Groups{}};
  }
  const ExifFeatures features = read_exif_features(paths, s.conditions.time_window_present,
                                                   s.conditions.radius_present, 70, reporter);
  return cancelled_or(hash_leader_groups(paths, hashes.hashes, s.limit, features, s.conditions, reporter), reporter);
}

Branch run_exact_mode(const std::vector<fs::path>& paths, ProgressReporter& reporter) {
  AnalysisContext context{map_raw_to_sibling_jpeg(paths), AnalysisPrune{}};
  const auto hashes = content_hashes(paths, context, reporter);
  Groups groups = equal_hash_groups(paths, hashes);
  if (context.prune.prune_pending.load()) prune_cache(kAnalysisPruneSizeMb, kAnalysisPruneAgeDays);
  return cancelled_or(std::move(groups), reporter);
}

Branch run_time_mode(const std::vector<fs::path>& paths, const RunSettings& s, ProgressReporter& reporter) {
  // Capture times are requested whatever the conditions say, because this mode groups by them;
  // positions are needed only for the radius condition.
  const ExifFeatures features = read_exif_features(paths, true, s.conditions.radius_present, 0, reporter);
  return cancelled_or(capture_time_groups(paths, features, s.time_window_seconds, s.conditions, reporter), reporter);
}

Branch run_gps_mode(const std::vector<fs::path>& paths, const RunSettings& s, ProgressReporter& reporter) {
  const ExifFeatures features = read_exif_features(paths, s.conditions.time_window_present, true, 0, reporter);
  return cancelled_or(gps_groups(paths, features, s.radius_meters, s.conditions, reporter), reporter);
}

// The neural modes need their models, which this build does not carry yet:
// they answer the model-missing refusal, as a run without the model does.
Branch run_cosine_mode(SimilarityAlgorithm algorithm) {
  return fail(std::string(algorithm == SimilarityAlgorithm::aiCosine ? texts::kMobileNetMissing : texts::kDinoMissing));
}

}  // namespace

Result<SimilarGroupOptions> read_group_options(const Args& args) {
  SimilarGroupOptions o;
  auto value = args.optional_value("options");
  if (!value) return fail(std::move(value).error());
  if (!*value) return o;
  if (!(*value)->is_object())
    return fail(args.invalid("options", "invalid type: expected struct SimilarGroupOptions"));
  // The record's keys read like top-level arguments, so errors name them.
  static const std::string kNoWindow;
  const Args options(args.command(), &**value, &kNoWindow, nullptr);
  auto hash_size = optional_u32(options, "hashSize");
  if (!hash_size) return fail(std::move(hash_size).error());
  auto threshold = optional_u32(options, "threshold");
  if (!threshold) return fail(std::move(threshold).error());
  auto algorithm = options.optional_string("algorithm");
  if (!algorithm) return fail(std::move(algorithm).error());
  auto window = optional_u32(options, "exifTimeWindowSeconds");
  if (!window) return fail(std::move(window).error());
  auto radius = optional_u32(options, "exifGpsRadiusMeters");
  if (!radius) return fail(std::move(radius).error());
  o.hash_size = *hash_size;
  o.threshold = *threshold;
  o.algorithm = std::move(*algorithm);
  o.exif_time_window_seconds = *window;
  o.exif_gps_radius_meters = *radius;
  return o;
}

SimilarityAlgorithm choose_algorithm(std::string_view name) {
  static const std::map<std::string, SimilarityAlgorithm, std::less<>> kNames = {
      {"ahash", SimilarityAlgorithm::aHash},
      {"phash", SimilarityAlgorithm::doubleGradient},
      {"whash", SimilarityAlgorithm::vertGradient},
      {"doublegradient", SimilarityAlgorithm::doubleGradient},
      {"vertgradient", SimilarityAlgorithm::vertGradient},
      {"aicosine", SimilarityAlgorithm::aiCosine},
      {"dinov2smallcosine", SimilarityAlgorithm::dinoV2SmallCosine},
      {"exact", SimilarityAlgorithm::exact},
      {"exifdatetime", SimilarityAlgorithm::exifDateTime},
      {"exifgps", SimilarityAlgorithm::exifGps},
  };
  // The lower-cased name is looked up, so the table's keys must be lower case. dHash has no entry:
  // it is the fallback for its own name and for unknown ones alike, so a misspelt name runs as
  // dHash.
  auto it = kNames.find(ascii_lower(name));
  return it == kNames.end() ? SimilarityAlgorithm::dHash : it->second;
}

RunSettings run_settings(const SimilarGroupOptions& o) {
  RunSettings s;
  s.algorithm = choose_algorithm(o.algorithm.value_or("dHash"));
  s.hash_size = std::clamp<uint32_t>(o.hash_size.value_or(8), 8, 32);
  // One threshold serves each mode in its own unit. The default 10 means 10 differing bits, a
  // 600-second window, 10 metres, or a cosine of 0.50 after the clamp; 85 would give 0.85. A
  // threshold of 0 stays 0 for hashes but becomes one minute or one metre.
  const uint32_t t = o.threshold.value_or(10);
  s.limit = std::min(t, kLimitCap);
  s.cosine_min = float(std::clamp<uint32_t>(t, 50, 99)) / 100.0f;
  s.time_window_seconds = int64_t(std::max<uint32_t>(s.limit, 1)) * 60;
  s.radius_meters = double(std::max<uint32_t>(s.limit, 1));
  s.conditions.time_window_present = o.exif_time_window_seconds.has_value();
  s.conditions.time_window_seconds = o.exif_time_window_seconds.value_or(0);
  s.conditions.radius_present = o.exif_gps_radius_meters.has_value();
  s.conditions.radius_meters = o.exif_gps_radius_meters.value_or(0);
  return s;
}

// Each unassigned photo in turn becomes a leader, and later photos are compared with it alone, not
// with other members. At a limit of 10, if A-B and B-C differ by 8 bits and A-C by 14, A and B
// form a group and C does not join. The outcome therefore depends on the order of paths, and a
// photo lands in at most one group.
Groups hash_leader_groups(const std::vector<fs::path>& paths,
                          const std::vector<std::optional<std::vector<uint8_t>>>& hashes, uint32_t limit,
                          const ExifFeatures& features, const PairConditions& conditions, ProgressReporter& reporter) {
  const size_t n = paths.size();
  std::vector<bool> assigned(n, false);
  std::vector<std::vector<size_t>> lists;
  for (size_t i = 0; i < n; ++i) {
    reporter.report(loop_progress(i, n));
    if (reporter.cancelled()) break;
    if (assigned[i] || !hashes[i]) continue;
    std::vector<size_t> group{i};
    assigned[i] = true;
    for (size_t j = i + 1; j < n; ++j) {
      if (reporter.cancelled()) break;
      if (assigned[j] || !hashes[j]) continue;
      if (!exif_pair_filter(features, i, j, conditions)) continue;
      if (hashes[i]->size() != hashes[j]->size()) continue;
      if (hamming_distance(*hashes[i], *hashes[j], limit) > limit) continue;
      group.push_back(j);
      assigned[j] = true;
    }
    if (group.size() >= 2) lists.push_back(std::move(group));
  }
  return ordered_groups(paths, std::move(lists));
}

// With a 600-second window, photos at 0, 500 and 1000 seconds end up in one group, because the
// middle one links to both, though the ends are 1000 seconds apart. Photos without a capture time
// are never joined to another.
Groups capture_time_groups(const std::vector<fs::path>& paths, const ExifFeatures& features, int64_t window,
                           const PairConditions& conditions, ProgressReporter& reporter) {
  std::vector<std::pair<int64_t, size_t>> sorted;
  for (size_t i = 0; i < paths.size(); ++i)
    if (features.capture_time[i]) sorted.emplace_back(*features.capture_time[i], i);
  // Sorting lets the inner loop stop at the first photo beyond the window, since the later ones
  // lie at least as far away.
  std::sort(sorted.begin(), sorted.end());
  const size_t m = sorted.size();
  std::vector<size_t> parent(paths.size());
  for (size_t i = 0; i < parent.size(); ++i) parent[i] = i;
  auto qualifies = [&](size_t a, size_t b) {
    if (!conditions.radius_present) return true;
    const auto& pa = features.position[a];
    const auto& pb = features.position[b];
    // Both photos need a position, so a photo without one joins nothing while the radius condition
    // is set.
    return pa && pb && haversine_meters(*pa, *pb) <= double(conditions.radius_meters);
  };
  for (size_t k = 0; k < m; ++k) {
    reporter.report(loop_progress(k, m));
    if (reporter.cancelled()) break;
    for (size_t s = k + 1; s < m && sorted[s].first - sorted[k].first <= window; ++s) {
      if (reporter.cancelled()) break;
      const size_t a = sorted[k].second, b = sorted[s].second;
      const size_t ra = find_root(parent, a), rb = find_root(parent, b);
      // Pairs already in one set skip the distance check. Two photos that fail it may still share
      // a group through a third.
      if (ra != rb && qualifies(a, b)) parent[ra] = rb;
    }
  }
  return union_find_groups(paths, std::move(parent));
}

Groups gps_groups(const std::vector<fs::path>& paths, const ExifFeatures& features, double radius,
                  const PairConditions& conditions, ProgressReporter& reporter) {
  const size_t n = paths.size();
  std::vector<size_t> parent(n);
  for (size_t i = 0; i < n; ++i) parent[i] = i;
  for (size_t z = 0; z < n; ++z) {
    reporter.report(loop_progress(z, n));
    if (reporter.cancelled()) break;
    if (!features.position[z]) continue;
    for (size_t a = z + 1; a < n; ++a) {
      if (reporter.cancelled()) break;
      if (!features.position[a]) continue;
      if (conditions.time_window_present) {
        const auto& tz = features.capture_time[z];
        const auto& ta = features.capture_time[a];
        if (!tz || !ta) continue;
        // Subtracting the smaller from the larger keeps d non-negative, so the cast to unsigned
        // keeps its value; a pair exactly at the window still passes.
        const int64_t d = *tz > *ta ? *tz - *ta : *ta - *tz;
        if (uint64_t(d) > conditions.time_window_seconds) continue;
      }
      const size_t rz = find_root(parent, z), ra = find_root(parent, a);
      if (rz == ra) continue;
      // A distance that is not a number (a malformed coordinate) never joins.
      if (haversine_meters(*features.position[z], *features.position[a]) <= radius) parent[rz] = ra;
    }
  }
  return union_find_groups(paths, std::move(parent));
}

Groups equal_hash_groups(const std::vector<fs::path>& paths, const std::vector<std::optional<uint64_t>>& hashes) {
  std::map<uint64_t, std::vector<size_t>> by_hash;
  // Photos without a hash are left out, so two that failed are never taken for equal.
  for (size_t i = 0; i < hashes.size(); ++i)
    if (hashes[i]) by_hash[*hashes[i]].push_back(i);
  std::vector<std::vector<size_t>> lists;
  for (auto& [h, list] : by_hash) lists.push_back(std::move(list));
  return ordered_groups(paths, std::move(lists));
}

Result<std::optional<Groups>> group_similar_images_task(const std::vector<fs::path>& paths,
                                                        const SimilarGroupOptions& options,
                                                        ProgressReporter::Callback progress, CancelFlag cancel) {
  if (cancel && cancel->load()) return std::optional<Groups>{};
  ProgressReporter reporter(std::move(progress), cancel);
  reporter.report(0);
  if (reporter.cancelled()) return std::optional<Groups>{};
  const RunSettings s = run_settings(options);
  Branch result = [&]() -> Branch {
    switch (s.algorithm) {
      case SimilarityAlgorithm::aiCosine:
      case SimilarityAlgorithm::dinoV2SmallCosine:
        return run_cosine_mode(s.algorithm);
      case SimilarityAlgorithm::exact:
        return run_exact_mode(paths, reporter);
      case SimilarityAlgorithm::exifDateTime:
        return run_time_mode(paths, s, reporter);
      case SimilarityAlgorithm::exifGps:
        return run_gps_mode(paths, s, reporter);
      default:
        return run_hash_mode(paths, s, reporter);
    }
  }();
  // Checked before the result is looked at: a cancel during hashing can leave no hashes and so
  // produce the none-hashed error, which must be answered as a cancel and not as a failure.
  if (reporter.cancelled()) return std::optional<Groups>{};
  if (!result) return result;
  reporter.report(100);
  return result;
}

}  // namespace tarvilo::similarity
