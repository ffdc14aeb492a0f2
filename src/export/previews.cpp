/*
 * Renders edited PNG previews of generic RAW files and counts histograms of photos as their edits
 * make them look. A preview is named by a hash of its development and normalised edits, so an
 * existing file is already the answer, and one is rendered only under the lock on its path. A
 * histogram goes from choosing a source file, through a nearest-pixel reduction to 512 x 512 or
 * less, to rendering the edits on that small picture and counting it. The last reduced source
 * stays in one process-wide slot, stored before the edits, so new edits on an unchanged source
 * file cost no decode.
 */
#include "export/previews.h"

#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>

#include "cache/file_locks.h"
#include "cache/prune.h"
#include "core/atomic_file.h"
#include "core/paths.h"
#include "core/poisonable_mutex.h"
#include "core/raw_kinds.h"
#include "core/siphash.h"
#include "export/nikon_route.h"
#include "export/pipeline.h"
#include "imaging/codecs/codecs.h"
#include "imaging/file_bytes.h"
#include "imaging/libraw_develop.h"
#include "imaging/raw.h"
#include "imaging/render_edits.h"

namespace tarvilo {

namespace fs = std::filesystem;

namespace {

// Raised once the decode has succeeded, so a request answered by an existing file leaves it alone.
std::atomic<uint64_t> g_renders{0};
std::atomic<uint64_t> g_histogram_decodes{0};

// The cached source: reduced and upright, but without edits. An entry whose `mtime` is empty is
// never a hit, because the lookup asks for a known time.
struct SourceEntry {
  std::string path;
  std::optional<std::pair<int64_t, int64_t>> mtime;
  codecs::Image image;
};

// Allocated once and never freed, so threads still running while static objects are destroyed at
// exit can use it.
Poisonable<std::optional<SourceEntry>>& histogram_source_cache() {
  static auto* cache = new Poisonable<std::optional<SourceEntry>>();
  return *cache;
}

std::optional<std::pair<int64_t, int64_t>> mtime_of(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return std::pair<int64_t, int64_t>{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

Result<fs::path> render_generic_preview(const fs::path& development, const Sidecar& record, const fs::path& preview) {
  // The caller holds the lock for `preview`. Looking for the file first lets a request that waited
  // for that lock take the finished file instead of rendering it again.
  struct stat st{};
  if (::stat(preview.c_str(), &st) == 0) return preview;
  auto decoded = codecs::decode_file(development);
  if (!decoded) return fail(decoded.error());
  g_renders.fetch_add(1);
  const codecs::Image rgb = codecs::to_rgb8(render_edits(std::move(*decoded), record, std::nullopt));
  auto png = codecs::encode_png(rgb);
  if (!png) return fail(png.error());
  AtomicWriteOptions opts;
  opts.flush = false;
  opts.temp_extension = "png.tmp";
  TRY_STATUS(write_file_atomic(preview, std::string_view(reinterpret_cast<const char*>(png->data()), png->size()), opts));
  return preview;
}

// `record` holds the edits still to be applied to `path`, which can be fewer than the photo's own
// record has.
struct HistogramSource {
  fs::path path;
  Sidecar record;
  // The file whose EXIF orientation turns the pixels upright; empty when
  // they already are.
  fs::path turned_by;
};

// The source to count and the record to render it with.
Result<HistogramSource> histogram_source(const fs::path& image, const Sidecar& record) {
  if (!is_nikon_raw_path(image)) {
    auto source = export_develop_source(image, record);
    if (!source) return fail(source.error());
    return HistogramSource{source->first, source->second, source_kind(image) == SourceKind::other ? image : fs::path()};
  }
  const auto& nikon = record.develop.nikon;
  // A missing Nikon development and a default one both count as neutral and share the preview
  // path, without a Nikon render.
  const bool neutral = !nikon || *nikon == NikonDevelop{};
  // The Nikon pixels chosen below already contain their development; leaving it in the record
  // would apply it twice.
  Sidecar rendering = with_neutral_develop(record);
  if (neutral) {
    PreviewOptions options;
    options.limits = kFixedPreviewLimits;
    auto preview = raw_preview(image, options);
    if (!preview) return fail(preview.error());
    // An embedded preview is stored as the camera wrote it, with the
    // photo's orientation in its own EXIF; a developed one stands upright.
    return HistogramSource{*preview, std::move(rendering), *preview};
  }
  auto render = nikon_render(image, *nikon, true, false);
  if (!render) return fail(render.error());
  // Renders keep the RAW data's orientation, which only the NEF states.
  return HistogramSource{*render, std::move(rendering), image};
}

// The sample a histogram counts: the picture fitted into 512 x 512, each
// sample the nearest source pixel. Only `out` of `in` rows or columns are
// looked at.
uint32_t nearest_source(uint32_t i, uint32_t out, uint32_t in) {
  // Maps the centre of output cell i back to the source: from 6000 to 512, i = 0 gives 5.86 and
  // takes 5, i = 511 gives 5994.1 and takes 5994. The minimum keeps the index inside the source.
  return std::min<uint32_t>(in - 1, uint32_t((i + 0.5) * in / out));
}

std::pair<uint32_t, uint32_t> histogram_size(uint32_t width, uint32_t height) {
  // One scale for both sides keeps the proportions: 6000 x 4000 becomes 512 x 341. A strip of
  // 10000 x 4 would round its short side to 0, hence the minimum of 1. Callers have to rule out a
  // zero width or height first, since both are divisors.
  const double s = std::min(512.0 / width, 512.0 / height);
  return {std::max<uint32_t>(1, uint32_t(std::lround(width * s))), std::max<uint32_t>(1, uint32_t(std::lround(height * s)))};
}

// Picks the columns of the sample from rows already picked.
codecs::Image sample_columns(const codecs::Image& rows, uint32_t w) {
  codecs::Image out;
  out.width = w, out.height = rows.height, out.channels = rows.channels, out.bit_depth = rows.bit_depth;
  // Pixels are copied as blocks of bytes, so every channel count and depth takes the same path.
  const size_t px = size_t(rows.channels) * rows.bytes_per_sample();
  out.pixels.resize(size_t(w) * rows.height * px);
  for (uint32_t y = 0; y < rows.height; ++y)
    for (uint32_t x = 0; x < w; ++x)
      std::memcpy(&out.pixels[(size_t(y) * w + x) * px],
                  &rows.pixels[(size_t(y) * rows.width + nearest_source(x, w, rows.width)) * px], px);
  return out;
}

// A JPEG is decoded only at the rows the sample takes: a camera's 24
// megapixels would otherwise cost 72 MB and their whole inverse DCT for a
// sample of a quarter megapixel, on every photo the culler settles on.
Result<codecs::Image> decode_for_histogram(const fs::path& source) {
  auto bytes = read_file_bytes(source);
  if (!bytes) return fail(std::move(bytes).error());
  const std::span<const uint8_t> data = bytes->span();
  // Other formats are decoded whole and then reduced with the same choice of rows and columns.
  if (codecs::sniff_format(data) != codecs::ImageFormat::jpeg) {
    auto decoded = codecs::decode_image(data);
    if (!decoded) return fail(decoded.error());
    return reduce_for_histogram(*decoded);
  }
  codecs::JpegDecodeOptions options;
  uint32_t sample_width = 0;
  options.pick_rows = [&](uint32_t width, uint32_t height) {
    std::vector<uint32_t> rows;
    // An empty picture asks for no rows, which also keeps zero away from histogram_size.
    if (width == 0 || height == 0) return rows;
    const auto [w, h] = histogram_size(width, height);
    // The picked image keeps the full source width, so the target width is saved here for
    // sample_columns and is valid only after decode_jpeg has called this.
    sample_width = w;
    rows.reserve(h);
    // Rows ascend, and they repeat when a small picture is enlarged: a height of 256 gives 0, 0,
    // 1, 1 and so on.
    for (uint32_t y = 0; y < h; ++y) rows.push_back(nearest_source(y, h, height));
    return rows;
  };
  auto picked = codecs::decode_jpeg(data, options);
  if (!picked) return fail(picked.error());
  return sample_columns(*picked, sample_width);
}

Result<codecs::Image> cached_reduced_source(const fs::path& source, const fs::path& turned_by) {
  const std::string key = path_text(source);
  // Read before the decode: if the file is rewritten meanwhile, the entry carries the older time
  // and the next lookup misses.
  const auto mtime = mtime_of(source);
  auto& cache = histogram_source_cache();
  // The lock is not held while decoding, so two threads may decode the same photo and the later
  // one fills the slot. If `g` tests false, the cache is passed over and the answer still comes
  // from a decode.
  if (auto g = cache.lock(); g && **g && (**g)->path == key && mtime && (**g)->mtime == mtime)
    return (**g)->image;
  auto reduced_or = decode_for_histogram(source);
  if (!reduced_or) return fail(reduced_or.error());
  g_histogram_decodes.fetch_add(1);
  codecs::Image reduced = std::move(*reduced_or);
  // Counted as the photo is seen: a crop of its top half is the top half
  // of the upright picture.
  if (!turned_by.empty()) reduced = upright_for_photo(std::move(reduced), turned_by);
  if (auto g = cache.lock(); g) **g = SourceEntry{key, mtime, reduced};
  return reduced;
}

// Rounds to the nearest step of 257, the factor that widens 8 bits to 16: 128 gives 0, 129 gives 1
// and 65535 gives 255.
uint8_t to8(uint16_t v) { return uint8_t((uint32_t(v) + 128) / 257); }

}  // namespace

// The byte 0xFF does not occur in UTF-8, so it keeps neighbouring texts from running together. `n`
// has to be normalised, or equal edits written differently would get separate files.
std::string generic_preview_key(const fs::path& development, const Sidecar& n) {
  std::string bytes = path_text(development);
  bytes += '\xFF';
  bytes += develop_to_json(n.develop);
  bytes += '\xFF';
  bytes += transform_to_json(n.transform);
  bytes += '\xFF';
  return hex16(siphash13(bytes));
}

uint64_t generic_preview_render_count() { return g_renders.load(); }
uint64_t histogram_decode_count() { return g_histogram_decodes.load(); }

Result<fs::path> develop_generic_preview(const fs::path& raw, const Develop& develop,
                                         const std::optional<Transform>& transform, const CacheLimits& limits) {
  // The lambda gathers the early returns, so pruning runs after a failure too, and only once the
  // file lock has been released.
  Result<fs::path> answer = [&]() -> Result<fs::path> {
    auto development = develop_generic_raw(raw);
    if (!development) return fail(development.error());
    Sidecar record;
    record.develop = develop;
    // A missing transform becomes the default one, so both requests share a key.
    record.transform = transform.value_or(Transform{});
    record = normalize_sidecar(record);
    const fs::path preview =
        development->parent_path() / ("generic-preview-" + generic_preview_key(*development, record) + ".png");
    return with_cache_file_lock(path_text(preview),
                                [&] { return render_generic_preview(*development, record, preview); });
  }();
  throttled_prune(limits);
  return answer;
}

Histogram count_histogram(const codecs::Image& img) {
  Histogram h;
  const size_t n = size_t(img.width) * img.height;
  const size_t c = img.channels;
  // One or two channels mean grey, whose sample is counted in all three histograms; alpha is never
  // counted.
  const bool grey = c <= 2;
  for (size_t i = 0; i < n; ++i) {
    uint8_t v[3];
    for (size_t k = 0; k < 3; ++k) {
      const size_t at = i * c + (grey ? 0 : k);
      v[k] = img.bit_depth == 16 ? to8(img.samples16()[at]) : img.pixels[at];
    }
    ++h.r[v[0]], ++h.g[v[1]], ++h.b[v[2]];
  }
  return h;
}

codecs::Image reduce_for_histogram(const codecs::Image& img) {
  // At 512 x 512 each pixel would map to itself, and an empty picture has nothing to sample.
  if ((img.width == 512 && img.height == 512) || img.width == 0 || img.height == 0) return img;
  const auto [w, h] = histogram_size(img.width, img.height);
  codecs::Image rows;
  // The intermediate picture has the final height but still the full width; sample_columns then
  // narrows it.
  rows.width = img.width, rows.height = h, rows.channels = img.channels, rows.bit_depth = img.bit_depth;
  const size_t row_bytes = size_t(img.width) * img.channels * img.bytes_per_sample();
  rows.pixels.resize(row_bytes * h);
  for (uint32_t y = 0; y < h; ++y)
    std::memcpy(&rows.pixels[y * row_bytes], &img.pixels[nearest_source(y, h, img.height) * row_bytes], row_bytes);
  return sample_columns(rows, w);
}

Result<Histogram> compute_histogram(const fs::path& image, const std::optional<Sidecar>& sidecar) {
  const Sidecar record = normalize_sidecar(sidecar.value_or(Sidecar{}));
  auto source = histogram_source(image, record);
  if (!source) return fail(source.error());
  auto reduced = cached_reduced_source(source->path, source->turned_by);
  if (!reduced) return fail(reduced.error());
  // Without a sidecar the pixels are counted as they stand, with no pass through render_edits.
  if (!sidecar) return count_histogram(*reduced);
  // Uses the record that came with the source, not the normalised one above, so a Nikon
  // development is not repeated.
  return count_histogram(render_edits(std::move(*reduced), source->record, std::nullopt));
}

// Writes 256 numbers per channel in order of value, zero counts included.
Json histogram_to_json(const Histogram& h) {
  auto arr = [](const std::array<uint32_t, 256>& a) {
    Json j = Json::array();
    for (uint32_t v : a) j.push_back(v);
    return j;
  };
  Json out = Json::object();
  out["r"] = arr(h.r);
  out["g"] = arr(h.g);
  out["b"] = arr(h.b);
  return out;
}

}  // namespace tarvilo
