// The focus check: a sharpness score per photo (the variance of a Laplacian
// over a small grey copy of the frame), an AF-area score around the camera's
// AF point where one is recorded, the warning drawn from them, and the
// per-folder score cache `focus_scores.json` in the data folder, so a photo
// is measured once until it changes.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cache/prune.h"
#include "core/json.h"
#include "core/poisonable_mutex.h"
#include "core/result.h"
#include "imaging/codecs/image.h"
#include "imaging/sibling_jpeg.h"

namespace tarvilo {

struct FocusJob {
  std::string photo;  // as the caller gave it
  std::filesystem::path cache_file;
  std::string score_key;  // photo ":" mtime
  uint64_t mtime = 0;
};

struct FocusMeasurement {
  std::string photo;
  std::filesystem::path cache_file;
  std::string score_key;
  double score = 0;
  std::optional<double> af_score;
};

// Modification time in whole seconds since 1970 (links followed); none when
// unreadable or before 1970.
std::optional<uint64_t> file_mtime_secs(const std::filesystem::path& path);

// The reduction to fit box x box (a picture may be enlarged): block means
// when reducing, linear interpolation when enlarging.
codecs::Image fit_box(const codecs::Image& image, uint32_t box);
// 8-bit grey with Y = (2126 R + 7152 G + 722 B) / 10000.
std::vector<uint8_t> grey8(const codecs::Image& image);
// Variance of the 4-neighbour Laplacian over the inner pixels; 0 below 3 x 3.
double laplacian_variance(const std::vector<uint8_t>& grey, uint32_t width, uint32_t height);
// Laplacian energy over gradient energy in the 160 x 160 window around the
// point (fractions of the frame), or none near an edge or on a flat window.
std::optional<double> af_area_score(const std::vector<uint8_t>& grey, uint32_t width, uint32_t height, double x,
                                    double y);

// The measurement of one photo; every problem means none.
std::optional<FocusMeasurement> compute_focus_score(const FocusJob& job, const AnalysisContext& context);

// True when the photo looks blurred: score below 80, or an AF-area score
// below 1.
bool focus_warning(double score, std::optional<double> af_score);

// One folder's scores.
struct FocusCache {
  uint32_t version = 3;
  std::map<std::string, double> scores;
  std::map<std::string, double> af_scores;
  bool dirty = false;
};
// The stored text: {"version":3,"scores":{...},"af_scores":{...}}, compact.
std::string focus_cache_text(const FocusCache& cache);
// A file's scores when it parses as version 3; anything else: none.
std::optional<FocusCache> parse_focus_cache(std::string_view text);

// A mutex holding the last instant a throttled action ran.
struct FocusThrottle {
  Poisonable<std::optional<MonoTime>> last;
};
// The first call only starts the clock; later ones answer true (and restart
// it) once at least `seconds` whole seconds have passed.
bool throttle_elapsed(FocusThrottle& throttle, uint64_t seconds, const MonoClockFn& clock);

// What the focus commands work with; tests swap the clock, the measurement
// and the prune.
struct FocusServices {
  Poisonable<std::map<std::filesystem::path, FocusCache>>* cache;
  FocusThrottle* save_throttle;
  FocusThrottle* prune_throttle;
  MonoClockFn clock;
  std::function<std::optional<FocusMeasurement>(const FocusJob&, const AnalysisContext&)> measure;
  PruneFn prune;
};
// The process-wide cache, throttles, monotonic clock, measurement and prune.
FocusServices& focus_services();

// path -> warning, for the photos that have a score (cached or measured now).
Json get_focus_warnings(const std::vector<std::string>& paths, bool cached_only,
                        FocusServices& services = focus_services());
// Writes every folder with unsaved scores; the first failure ends the save.
Status save_focus_caches(FocusServices& services = focus_services());
// save_focus_caches, then a prune when it succeeded.
Status flush_focus_cache(FocusServices& services = focus_services());

}  // namespace tarvilo
