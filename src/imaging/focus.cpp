/*
 * Scores photos for sharpness, turns the scores into blur warnings and keeps the scores per
 * folder, in memory and on disk. A request looks its photos up in the shared map under a lock,
 * releases the lock while the misses are decoded and measured on a small pool, then takes it again
 * to store the results. Entries changed that way are marked dirty until a throttled or explicit
 * save has written them. Scores are keyed by path and modification time, so an edited photo misses
 * its old score. The warning itself is not stored but drawn from the scores on each request.
 */
#include "imaging/focus.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "core/atomic_file.h"
#include "core/errors.h"
#include "core/fd_io.h"
#include "core/json_strict.h"
#include "core/os_error.h"
#include "imaging/codecs/codecs.h"
#include "imaging/nikon_af.h"
#include "imaging/raw.h"
#include "imaging/scaled_jpeg.h"
#include "records/data_folder.h"

namespace tarvilo {

namespace fs = std::filesystem;

namespace {

// Both limits are applied when a warning is drawn, not when a photo is measured, so changing them
// also changes the answer for scores already cached.
constexpr double kScoreThreshold = 80.0;
constexpr double kAfThreshold = 1.0;
// The scores depend on the size of the copy they are taken from. Changing a box or the window
// makes stored scores incomparable with new ones, so the cache version, written as 3 in several
// places, has to move with them.
constexpr uint32_t kScoreBox = 512;
constexpr uint32_t kAfBox = 2048;
constexpr uint32_t kAfHalf = 80;  // the AF window is 160 x 160
constexpr const char* kCacheName = "focus_scores.json";
constexpr std::string_view kNoSaveTarget = "評価キャッシュの保存先がありません";

uint32_t rounded_side(double v) { return std::max<uint32_t>(1, uint32_t(std::floor(v + 0.5))); }

// The size, channels and depth are set before the buffer, because row_bytes() is computed from
// them.
codecs::Image sized_like(const codecs::Image& in, uint32_t width, uint32_t height) {
  codecs::Image out;
  out.width = width;
  out.height = height;
  out.channels = in.channels;
  out.bit_depth = in.bit_depth;
  out.pixels.resize(out.row_bytes() * height);
  return out;
}

// Each target pixel is the mean of its own block of source pixels. T has to match the bit depth,
// since the byte buffer is read and written as samples of T.
template <class T>
codecs::Image reduce_blocks(const codecs::Image& in, uint32_t nw, uint32_t nh) {
  codecs::Image out = sized_like(in, nw, nh);
  const T* src = reinterpret_cast<const T*>(in.pixels.data());
  T* dst = reinterpret_cast<T*>(out.pixels.data());
  const uint32_t ch = in.channels;
  const float rx = float(in.width) / float(nw), ry = float(in.height) / float(nh);
  // Blocks share their borders, so they neither overlap nor leave gaps: 10 pixels into 4 give a
  // ratio of 2.5 and the spans 0-3, 3-5, 5-8 and 8-10, ends excluded. Holding start at size - 1
  // keeps a block at least one pixel wide and the clamp's lower bound within its upper one.
  auto span = [](uint32_t i, float r, uint32_t size) {
    const uint32_t start = std::min<uint32_t>(uint32_t(std::ceil(float(i) * r)), size - 1);
    const uint32_t end = std::clamp<uint32_t>(uint32_t(std::ceil(float(i + 1) * r)), start + 1, size);
    return std::pair<uint32_t, uint32_t>{start, end};
  };
  // Column spans are the same for each row, so they are worked out once.
  std::vector<std::pair<uint32_t, uint32_t>> cols(nw);
  for (uint32_t i = 0; i < nw; ++i) cols[i] = span(i, rx, in.width);
  std::vector<uint64_t> sums(size_t(nw) * ch);
  for (uint32_t j = 0; j < nh; ++j) {
    const auto [y0, y1] = span(j, ry, in.height);
    std::fill(sums.begin(), sums.end(), 0);
    for (uint32_t y = y0; y < y1; ++y) {
      const T* row = src + size_t(y) * in.width * ch;
      for (uint32_t i = 0; i < nw; ++i)
        for (uint32_t x = cols[i].first; x < cols[i].second; ++x)
          for (uint32_t c = 0; c < ch; ++c) sums[size_t(i) * ch + c] += row[size_t(x) * ch + c];
    }
    for (uint32_t i = 0; i < nw; ++i) {
      // Adding n / 2 before the division rounds to nearest: a sum of 10 over 4 pixels gives 12 / 4
      // = 3, not 2.
      const uint64_t n = uint64_t(y1 - y0) * (cols[i].second - cols[i].first);
      for (uint32_t c = 0; c < ch; ++c) dst[(size_t(j) * nw + i) * ch + c] = T((sums[size_t(i) * ch + c] + n / 2) / n);
    }
  }
  return out;
}

template <class T>
codecs::Image enlarge_linear(const codecs::Image& in, uint32_t nw, uint32_t nh) {
  codecs::Image out = sized_like(in, nw, nh);
  const T* src = reinterpret_cast<const T*>(in.pixels.data());
  T* dst = reinterpret_cast<T*>(out.pixels.data());
  const uint32_t ch = in.channels;
  // Maps pixel centres, not corners, and clamps at the borders. Enlarging 2 pixels to 4 puts the
  // targets at 0, 0.25, 0.75 and 1, so samples 0 and 100 become 0, 25, 75, 100. At the last pixel
  // b equals a, which keeps the read inside the row.
  auto coord = [](uint32_t o, uint32_t n_out, uint32_t n_in, uint32_t& a, uint32_t& b, double& t) {
    const double s = std::clamp((o + 0.5) * n_in / n_out - 0.5, 0.0, double(n_in - 1));
    a = uint32_t(s);
    b = std::min(a + 1, n_in - 1);
    t = s - a;
  };
  for (uint32_t j = 0; j < nh; ++j) {
    uint32_t y0, y1;
    double ty;
    coord(j, nh, in.height, y0, y1, ty);
    for (uint32_t i = 0; i < nw; ++i) {
      uint32_t x0, x1;
      double tx;
      coord(i, nw, in.width, x0, x1, tx);
      for (uint32_t c = 0; c < ch; ++c) {
        auto at = [&](uint32_t x, uint32_t y) { return double(src[(size_t(y) * in.width + x) * ch + c]); };
        const double top = at(x0, y0) + (at(x1, y0) - at(x0, y0)) * tx;
        const double bottom = at(x0, y1) + (at(x1, y1) - at(x0, y1)) * tx;
        dst[(size_t(j) * nw + i) * ch + c] = T(std::floor(top + (bottom - top) * ty + 0.5));
      }
    }
  }
  return out;
}

// Tries the JPEG decoder that can scale towards the target first and falls back to a full decode
// for whatever it declines. The fallback result may be far larger than the target; fit_box reduces
// either one afterwards.
std::optional<codecs::Image> decode_source(std::span<const uint8_t> bytes, uint32_t target) {
  if (auto scaled = decode_jpeg_scaled(bytes, target)) {
    codecs::Image img;
    img.width = scaled->width;
    img.height = scaled->height;
    img.channels = 3;
    img.pixels = std::move(scaled->pixels);
    return img;
  }
  auto decoded = codecs::decode_image(bytes);
  if (!decoded) return std::nullopt;
  return decoded->bit_depth == 8 ? std::move(*decoded) : codecs::to_8bit(*decoded);
}

// The AF score is looked up under the same key as the sharpness score. When there is none, the
// sharpness score alone decides.
Json warning_json(const FocusCache& entry, const std::string& key, double score) {
  auto af = entry.af_scores.find(key);
  return Json(focus_warning(score, af == entry.af_scores.end() ? std::nullopt : std::optional<double>(af->second)));
}

// A bare file name such as "a.jpg" has no parent and a path ending in a slash has no file name;
// both give none, and the caller skips the photo.
std::optional<fs::path> photo_folder(const std::string& path) {
  const fs::path p(path);
  if (!p.has_filename() || !p.has_parent_path()) return std::nullopt;
  return p.parent_path();
}

// A missing, unreadable or rejected file gives an empty entry, so its photos are simply measured
// again. The entry starts clean and is not written back until a new score arrives.
FocusCache load_folder_cache(const fs::path& folder) {
  FocusCache entry;
  if (auto text = read_file(sidecar_data_path(folder, kCacheName)))
    if (auto parsed = parse_focus_cache(*text)) entry = std::move(*parsed);
  entry.version = 3;
  entry.dirty = false;
  return entry;
}

// Two workers for the whole process: measuring decodes whole photos, and the
// culling view keeps running beside it.
tbb::task_arena& focus_pool() {
  static tbb::task_arena pool(2);
  return pool;
}

// Writes focus_scores.json.tmp beside the target and renames it over the old file, so a reader
// does not meet a half-written cache. O_TRUNC clears what an interrupted save may have left. The
// outcome of write_all is passed on with the descriptor, which close_and_rename takes over.
Status write_cache_file(const fs::path& file, const std::string& text) {
  fs::path temp = file;
  temp.replace_extension("json.tmp");
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(os_error_text(errno));
  return close_and_rename(fd, temp, file, write_all(fd, text));
}

}  // namespace

std::optional<uint64_t> file_mtime_secs(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
  return uint64_t(st.st_mtim.tv_sec);
}

codecs::Image fit_box(const codecs::Image& image, uint32_t box) {
  // An empty picture is returned as it is, since the ratio would divide by zero.
  if (image.width == 0 || image.height == 0) return image;
  // The smaller ratio makes both sides fit: 6000 x 4000 in a box of 512 becomes 512 x 341.
  const double ratio = std::min(double(box) / image.width, double(box) / image.height);
  const uint32_t nw = rounded_side(image.width * ratio), nh = rounded_side(image.height * ratio);
  if (nw == image.width && nh == image.height) return image;
  const bool enlarge = nw > image.width || nh > image.height;
  if (image.bit_depth == 16)
    return enlarge ? enlarge_linear<uint16_t>(image, nw, nh) : reduce_blocks<uint16_t>(image, nw, nh);
  return enlarge ? enlarge_linear<uint8_t>(image, nw, nh) : reduce_blocks<uint8_t>(image, nw, nh);
}

std::vector<uint8_t> grey8(const codecs::Image& image) {
  const codecs::Image eight = image.bit_depth == 8 ? codecs::Image{} : codecs::to_8bit(image);
  const codecs::Image& img = image.bit_depth == 8 ? image : eight;
  const size_t n = size_t(img.width) * img.height;
  std::vector<uint8_t> grey(n);
  const uint8_t* p = img.pixels.data();
  const uint32_t ch = img.channels;
  // The weights add up to 10000, so the sum is at most 2,550,000 and fits 32 bits. The division
  // drops the fraction: (100, 150, 200) gives 1429800 / 10000 = 142. With fewer than three
  // channels the first sample is taken as grey.
  for (size_t i = 0; i < n; ++i, p += ch)
    grey[i] = ch >= 3 ? uint8_t((2126u * p[0] + 7152u * p[1] + 722u * p[2]) / 10000u) : p[0];
  return grey;
}

// Works as the mean of the squares less the square of the mean, so one pass is enough. A flat
// frame gives 0, and so does a 3 x 3 one, which has a single inner pixel. Such a score is below
// the limit and counts as blurred.
double laplacian_variance(const std::vector<uint8_t>& g, uint32_t w, uint32_t h) {
  if (w < 3 || h < 3) return 0;
  double sum = 0, sq = 0;
  for (uint32_t y = 1; y + 1 < h; ++y) {
    const uint8_t* row = g.data() + size_t(y) * w;
    const uint8_t* above = row - w;
    const uint8_t* below = row + w;
    for (uint32_t x = 1; x + 1 < w; ++x) {
      const double l = 4.0 * row[x] - row[x - 1] - row[x + 1] - above[x] - below[x];
      sum += l;
      sq += l * l;
    }
  }
  const double n = double(w - 2) * double(h - 2);
  const double mean = sum / n;
  const double v = sq / n - mean * mean;
  // Rounding can push the difference slightly below zero, which is reported as 0.
  return std::isnan(v) || v < 0 ? 0 : v;
}

// Both energies grow with the square of the contrast, so their ratio does not depend on it:
// doubling the contrast multiplies each by 4.
std::optional<double> af_area_score(const std::vector<uint8_t>& g, uint32_t w, uint32_t h, double x, double y) {
  const double fx = std::trunc(x * w), fy = std::trunc(y * h);
  // The whole window has to lie inside the frame. At width 2048, x = 0.5 gives column 1024 and a
  // window over 944 to 1103, while x = 0.03 gives column 61 and no score. Written as a negated
  // test, it also turns away NaN, for which each comparison is false.
  if (!(fx >= kAfHalf && fy >= kAfHalf && fx + kAfHalf <= w && fy + kAfHalf <= h)) return std::nullopt;
  const uint32_t x0 = uint32_t(fx) - kAfHalf, y0 = uint32_t(fy) - kAfHalf;
  double el = 0, eg = 0;
  // Runs over 1 to 158 so that the neighbours read stay within the window's 0 to 159.
  for (uint32_t v = 1; v <= 2 * kAfHalf - 2; ++v) {
    const uint8_t* row = g.data() + size_t(y0 + v) * w + x0;
    const uint8_t* above = row - w;
    const uint8_t* below = row + w;
    for (uint32_t u = 1; u <= 2 * kAfHalf - 2; ++u) {
      const double c = row[u], l = row[u - 1], r = row[u + 1], a = above[u], b = below[u];
      const double lap = 4 * c - l - r - a - b;
      const double gx = (r - l) * 0.5, gy = (b - a) * 0.5;
      el += lap * lap;
      eg += gx * gx + gy * gy;
    }
  }
  // A nearly flat window has no detail to judge and would make the ratio a division by almost
  // nothing.
  if (eg < 1.0) return std::nullopt;
  return el / eg;
}

// Runs on the pool's threads, so it touches no shared cache and hands its result back under the
// key the job came with.
std::optional<FocusMeasurement> compute_focus_score(const FocusJob& job, const AnalysisContext& context) {
  PreviewOptions options;
  options.limits = kFixedPreviewLimits;
  options.context = &context;
  // No prune per photo: get_focus_warnings prunes once after the batch, under its own throttle.
  options.prune_after = false;
  auto source = raw_preview(job.photo, options);
  if (!source) return std::nullopt;
  const std::optional<AfPoint> af = read_nikon_af_point(job.photo);
  std::optional<codecs::Image> image;
  {
    auto bytes = read_file(*source);
    if (!bytes) return std::nullopt;
    // Without an AF point only the 512 copy is needed, so a smaller decode will do. The file's
    // bytes are released at the end of this block, before the scoring allocates its copies.
    image = decode_source({reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()}, af ? 2048 : 1024);
  }
  if (!image) return std::nullopt;
  const codecs::Image small = fit_box(*image, kScoreBox);
  FocusMeasurement m{job.photo, job.cache_file, job.score_key, 0, std::nullopt};
  m.score = laplacian_variance(grey8(small), small.width, small.height);
  if (af) {
    // The window has a fixed size in pixels, so the frame is brought to a fixed size first; 160
    // pixels are then about 8 % of a 2048 long side.
    const codecs::Image big = fit_box(*image, kAfBox);
    m.af_score = af_area_score(grey8(big), big.width, big.height, af->x, af->y);
  }
  // A photo changed while it was measured is measured again next time.
  if (file_mtime_secs(job.photo) != job.mtime) return std::nullopt;
  return m;
}

// Either score can raise the warning: 250 with an AF score of 0.6 still warns. Scores exactly at
// 80 and 1 pass.
bool focus_warning(double score, std::optional<double> af_score) {
  return score < kScoreThreshold || (af_score && *af_score < kAfThreshold);
}

std::string focus_cache_text(const FocusCache& cache) {
  Json scores = Json::object(), af = Json::object();
  for (const auto& [k, v] : cache.scores) scores[k] = v;
  for (const auto& [k, v] : cache.af_scores) af[k] = v;
  Json out = Json::object();
  out["version"] = 3;
  out["scores"] = std::move(scores);
  out["af_scores"] = std::move(af);
  return out.dump();
}

// One bad value rejects the whole file. "version" and "scores" are required, "af_scores" may be
// missing or null, and unknown keys are ignored. A repeated top-level key is refused.
std::optional<FocusCache> parse_focus_cache(std::string_view text) {
  auto parsed = parse_strict_json(text);
  if (!parsed || parsed->kind != StrictJson::Kind::Object) return std::nullopt;
  FocusCache out;
  bool version = false, scores = false;
  std::vector<std::string> seen;
  auto read_map = [](const StrictJson& v, std::map<std::string, double>& into) {
    if (v.kind != StrictJson::Kind::Object) return false;
    for (const auto& m : v.members) {
      if (!m.value.is_number()) return false;
      into[m.key] = m.value.as_double();
    }
    return true;
  };
  for (const auto& m : parsed->members) {
    if (std::find(seen.begin(), seen.end(), m.key) != seen.end()) return std::nullopt;
    seen.push_back(m.key);
    if (m.key == "version") {
      if (m.value.kind != StrictJson::Kind::Unsigned || m.value.u != 3) return std::nullopt;
      version = true;
    } else if (m.key == "scores") {
      if (!read_map(m.value, out.scores)) return std::nullopt;
      scores = true;
    } else if (m.key == "af_scores") {
      if (m.value.kind != StrictJson::Kind::Null && !read_map(m.value, out.af_scores)) return std::nullopt;
    }
  }
  if (!version || !scores) return std::nullopt;
  return out;
}

// A refused call leaves the stored instant alone, so frequent calls do not put the action off.
// Part seconds are dropped: 4.9 seconds count as 4 and do not satisfy 5. A failed lock answers
// false.
bool throttle_elapsed(FocusThrottle& throttle, uint64_t seconds, const MonoClockFn& clock) {
  auto guard = throttle.last.lock();
  if (!guard) return false;
  const MonoTime now = clock();
  if (!**guard) {
    **guard = now;
    return false;
  }
  const MonoTime last = ***guard;
  if (now < last) return false;
  if (uint64_t(std::chrono::duration_cast<std::chrono::seconds>(now - last).count()) < seconds) return false;
  **guard = now;
  return true;
}

FocusServices& focus_services() {
  // Function statics last until the process ends, so the pointers held in services stay valid for
  // its callers.
  static Poisonable<std::map<fs::path, FocusCache>> cache;
  static FocusThrottle save, prune;
  static FocusServices services{&cache, &save, &prune, [] { return MonoClock::now(); }, compute_focus_score,
                                [](uint64_t size, uint64_t age) { prune_cache(size, age); }};
  return services;
}

// Photos without a folder, a readable time or a measurement are left out of the answer rather than
// reported as errors. With cached_only, photos not yet scored are left out too.
Json get_focus_warnings(const std::vector<std::string>& paths, bool cached_only, FocusServices& services) {
  Json answer = Json::object();
  std::vector<FocusJob> jobs;
  {
    auto guard = services.cache->lock();
    if (!guard) return answer;
    auto& folders = **guard;
    for (const std::string& path : paths) {
      const auto folder = photo_folder(path);
      if (!folder) continue;
      const fs::path cache_file = *folder / "tarvilo" / kCacheName;
      auto it = folders.find(cache_file);
      // A folder's file is read once, on the first request for a photo in it; later requests use
      // the map.
      if (it == folders.end()) it = folders.emplace(cache_file, load_folder_cache(*folder)).first;
      const auto mtime = file_mtime_secs(path);
      if (!mtime) continue;
      const std::string key = path + ":" + std::to_string(*mtime);
      if (auto hit = it->second.scores.find(key); hit != it->second.scores.end()) {
        answer[path] = warning_json(it->second, key, hit->second);
      } else if (!cached_only) {
        jobs.push_back(FocusJob{path, cache_file, key, *mtime});
      }
    }
  }
  // A request answered from the cache ends here and triggers neither a save nor a prune.
  if (jobs.empty()) return answer;
  AnalysisContext context;
  std::vector<fs::path> photos;
  for (const auto& j : jobs) photos.emplace_back(j.photo);
  // Built once for the batch and then shared read-only by the measurements.
  context.sibling_jpegs = map_raw_to_sibling_jpeg(photos);
  // Each task writes only its own slot, so the results need no lock. The simple partitioner splits
  // down to single photos, and execute returns when all are done, which keeps the captured
  // references valid.
  std::vector<std::optional<FocusMeasurement>> results(jobs.size());
  focus_pool().execute([&] {
    tbb::parallel_for(size_t{0}, jobs.size(), [&](size_t i) { results[i] = services.measure(jobs[i], context); },
                      tbb::simple_partitioner{});
  });
  {
    auto guard = services.cache->lock();
    if (!guard) return answer;
    for (auto& m : results) {
      if (!m) continue;
      FocusCache& entry = (**guard)[m->cache_file];
      if (m->af_score) entry.af_scores[m->score_key] = *m->af_score;
      entry.scores[m->score_key] = m->score;
      entry.dirty = true;
      answer[m->photo] = focus_warning(m->score, m->af_score);
    }
  }
  // save_focus_caches takes the cache lock itself, so this has to come after the block above has
  // released it. A failed save is not reported, but its entries stay dirty for a later one. As the
  // first throttled call only starts the clock, a first batch stays in memory until a later
  // measuring request or a flush.
  if (throttle_elapsed(*services.save_throttle, 5, services.clock)) (void)save_focus_caches(services);
  if (throttle_elapsed(*services.prune_throttle, 2, services.clock)) services.prune(2048, 30);
  return answer;
}

// Holds the lock throughout, so no score is added between writing an entry and clearing its mark.
// After a failure the entry at fault and those behind it stay dirty.
Status save_focus_caches(FocusServices& services) {
  auto guard = services.cache->lock();
  if (!guard) return fail(guard.error());
  for (auto& [file, entry] : **guard) {
    if (!entry.dirty) continue;
    // From /p/tarvilo/focus_scores.json this gives the data folder /p/tarvilo and the photo folder
    // /p.
    const fs::path data = file.parent_path();
    const fs::path folder = data.parent_path();
    if (data.empty() || folder.empty()) return fail(std::string(kNoSaveTarget));
    if (auto made = ensure_sidecar_dir(folder); !made) return fail(made.error());
    std::error_code ec;
    fs::create_directories(data, ec);
    if (ec) return fail(os_error_text(ec));
    if (auto written = write_cache_file(file, focus_cache_text(entry)); !written) return fail(written.error());
    entry.dirty = false;
  }
  return ok();
}

Status flush_focus_cache(FocusServices& services) {
  if (auto saved = save_focus_caches(services); !saved) return saved;
  services.prune(2048, 30);
  return ok();
}

}  // namespace tarvilo
