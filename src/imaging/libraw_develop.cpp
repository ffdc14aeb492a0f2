/*
 * Turns a RAW file into 16-bit RGB samples and keeps them as a PNG in the cache.
 * develop_generic_raw derives the cache path, takes that path's file lock and, only when the PNG
 * is missing, calls libraw_develop, which takes the process-wide LibRaw lock itself. The order is
 * thus file lock first, LibRaw lock second, and a caller must not already hold the LibRaw lock.
 */
#include "imaging/libraw_develop.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <memory>

#include "cache/cache_root.h"
#include "cache/file_locks.h"
#include "core/atomic_file.h"
#include "core/os_error.h"
#include "imaging/cache_keys.h"
#include "imaging/codec_bridge.h"
#include "imaging/codecs/image.h"
#include "imaging/raw_paths.h"
#include "imaging/texts.h"
#include "lc_raw.h"

namespace tarvilo {

namespace fs = std::filesystem;

namespace {

std::atomic<uint64_t> g_developments{0};

// Frees the shim's image on every return path; the handle may still be null when the shim fails
// early.
struct ShimImage {
  void* image = nullptr;
  ~ShimImage() { lc_raw_free(image); }
};

}  // namespace

PoisonableMutex& libraw_lock() {
  static PoisonableMutex m;
  return m;
}

uint64_t libraw_development_count() { return g_developments.load(); }

Result<fs::path> generic_raw_path(const fs::path& raw) {
  auto st = file_stamp(raw);
  if (!st) return fail(st.error());
  // Path and stamp both enter the key, so a changed stamp leads to a new name and the older PNG is
  // no longer answered.
  CacheKey key;
  key.text(kLibrawKeyTag);
  key.text(raw.native());
  key.stamp(*st);
  auto dir = ensure_cache_root();
  if (!dir) return fail(dir.error());
  return *dir / ("generic-raw-" + key.hex() + ".png");
}

Result<fs::path> develop_generic_raw(const fs::path& raw) {
  if (!is_generic_raw_path(raw)) return fail(std::string(texts::kNotGenericRaw));
  auto out = generic_raw_path(raw);
  if (!out) return out;
  return with_cache_file_lock(out->native(), [&]() -> Result<fs::path> {
    std::error_code ec;
    // Checked under the lock: a caller that waited here finds the PNG the first one wrote and
    // skips the development. A status error counts as missing.
    if (fs::is_regular_file(fs::status(*out, ec))) return *out;
    auto image = libraw_develop(raw, false);
    if (!image) return fail(image.error());
    if (!*image) return fail(std::string(texts::kRawNoResult));
    auto png = encode_png_rgb16(**image);
    if (!png) return fail(png.error());
    AtomicWriteOptions opts;
    opts.flush = false;
    opts.temp_extension = "png.tmp";
    auto w = write_file_atomic(*out, std::string_view(reinterpret_cast<const char*>(png->data()), png->size()), opts);
    if (!w) return fail(w.error());
    return *out;
  });
}

Result<std::optional<Rgb16Image>> libraw_develop(const fs::path& raw, bool probe_only) {
  if (!is_generic_raw_path(raw)) return fail(std::string(texts::kLibrawNotGeneric));
  // Taken before the file is read, so waiting callers do not each hold a whole RAW in memory.
  auto guard = libraw_lock().lock();
  if (!guard) return fail(guard.error());
  auto bytes = read_file(raw);
  if (!bytes) return fail(std::string(texts::kRawUnreadable) + bytes.error());
  char err[512] = {};
  ShimImage img;
  uint16_t* pixels = nullptr;
  int width = 0, height = 0, colors = 0;
  size_t count = 0;
  // Counted before the call, so failed developments are included.
  if (!probe_only) ++g_developments;
  const int rc = lc_raw_process(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size(), probe_only ? 1 : 0,
                                &img.image, &pixels, &width, &height, &colors, &count, err, sizeof err);
  if (rc != 0) return fail(std::string(texts::kRawUnsupported) + err);
  // A successful probe is a success holding an empty optional, distinct from an error.
  if (probe_only) return std::optional<Rgb16Image>{};

  // count is in samples, not pixels: 6000 x 4000 in 3 colors must give 72,000,000.
  if (!pixels || width < 1 || height < 1 || (colors != 1 && colors != 3) ||
      count != size_t(width) * size_t(height) * size_t(colors))
    return fail(std::string(texts::kRawBadPixels));
  // Monochrome developments triple in size below; the same cap as every
  // decoder applies.
  if (auto refused = codecs::check_dimensions(uint64_t(width), uint64_t(height), {}); !refused)
    return fail(refused.error());
  Rgb16Image out;
  out.width = uint32_t(width);
  out.height = uint32_t(height);
  if (colors == 3) {
    out.samples.assign(pixels, pixels + count);
  } else {
    out.samples.resize(count * 3);
    // Grey sample i fills positions 3i to 3i + 2, so R, G and B are equal.
    for (size_t i = 0; i < count; ++i) out.samples[3 * i] = out.samples[3 * i + 1] = out.samples[3 * i + 2] = pixels[i];
  }
  if (out.samples.size() != size_t(width) * 3 * size_t(height)) return fail(std::string(texts::kRawBadSize));
  return std::optional<Rgb16Image>(std::move(out));
}

}  // namespace tarvilo
