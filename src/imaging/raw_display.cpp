/*
 * Develops a RAW file into a JPEG and stores it at the preview path it is given.
 * develop_raw_for_display picks the route and prunes the cache after a success. The generic route
 * reads back the PNG left by LibRaw's development and re-encodes it; the Nikon route decodes a
 * raster, turns it into sRGB bytes, encodes them and records the orientation in the JPEG. A step
 * that fails ends the route with its error.
 */
#include "imaging/raw_display.h"

#include <algorithm>
#include <cmath>

#include "cache/prune.h"
#include "core/atomic_file.h"
#include "imaging/codec_bridge.h"
#include "imaging/embedded_preview.h"
#include "imaging/libraw_develop.h"
#include "imaging/texts.h"
#include "lc_raw.h"

namespace tarvilo {

namespace fs = std::filesystem;

namespace {

Status write_cache_file(const fs::path& target, std::span<const uint8_t> bytes) {
  AtomicWriteOptions opts;
  // No flush, because a preview lost in a crash can be developed again from the RAW file.
  opts.flush = false;
  opts.temp_extension = "tmp";
  return write_file_atomic(target, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), opts);
}

Result<fs::path> develop_generic(const fs::path& raw, const fs::path& preview) {
  auto png = develop_generic_raw(raw);
  if (!png) return png;
  auto image = decode_file_rgb8(*png, "png");
  if (!image) return fail(image.error());
  auto jpeg = encode_jpeg_rgb8(*image, 75);
  if (!jpeg) return fail(jpeg.error());
  // Stored as LibRaw produced it: LibRaw has already turned the pixels.
  TRY_STATUS(write_cache_file(preview, *jpeg));
  return preview;
}

Result<fs::path> develop_nikon(const fs::path& raw, const fs::path& preview) {
  auto raster = decode_raw_raster(raw);
  if (!raster) return fail(std::string(texts::kRawDecode) + raster.error());
  if (raster->cpp < 3) return fail(std::string(texts::kUnsupportedCpp) + std::to_string(raster->cpp));
  auto rgb = raster_to_srgb8(*raster);
  if (!rgb) return fail(rgb.error());
  // Widening before the multiplication keeps large rasters from wrapping in 32 bits. Samples
  // beyond width x height are cut off and too few are an error, so the encoder gets exactly three
  // bytes per pixel.
  const size_t need = size_t(raster->width) * raster->height * 3;
  if (rgb->size() < need) return fail(std::string(texts::kBufferMismatch));
  rgb->resize(need);
  Rgb8Image image{raster->width, raster->height, std::move(*rgb)};
  auto jpeg = encode_jpeg_rgb8(image, 75);
  if (!jpeg) return fail(std::string(texts::kJpegEncode) + jpeg.error());
  // The pixels have not been turned here, so the turn is written into the JPEG; a value above 8 is
  // no EXIF orientation and counts as 0, unknown.
  const uint32_t orientation = raster->orientation <= 8 ? raster->orientation : 0;
  auto marked = embed_orientation(*jpeg, orientation);
  if (!marked) return fail(marked.error());
  TRY_STATUS(write_cache_file(preview, *marked));
  return preview;
}

float srgb_encode(float x) {
  x = std::clamp(x, 0.0f, 1.0f);
  x = x <= 0.0031308f ? 12.92f * x : 1.055f * std::pow(x, 0.41666666f) - 0.055f;
  return std::clamp(x, 0.0f, 1.0f);
}

}  // namespace

Result<RawRaster> decode_raw_raster(const fs::path& raw) {
  auto guard = libraw_lock().lock();
  if (!guard) return fail(guard.error());
  auto bytes = read_file(raw);
  if (!bytes) return fail(bytes.error());
  lc_raw_raster r{};
  char err[512] = {};
  if (lc_raw_decode_raster(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size(), &r, err, sizeof err) != 0)
    return fail(std::string(err));
  RawRaster out;
  out.width = uint32_t(r.width);
  out.height = uint32_t(r.height);
  out.cpp = uint32_t(r.cpp);
  for (int c = 0; c < 4; ++c) {
    out.black[c] = r.black[c];
    out.white[c] = r.white[c];
    out.wb[c] = r.wb[c];
  }
  out.orientation = uint32_t(r.orientation);
  // Copied out so that the decoder's own buffer can be freed before returning.
  out.samples.assign(r.samples, r.samples + r.sample_count);
  lc_raw_raster_free(&r);
  return out;
}

Result<std::vector<uint8_t>> raster_to_srgb8(const RawRaster& r) {
  const bool is_float = !r.float_samples.empty();
  const size_t count = is_float ? r.float_samples.size() : r.samples.size();
  const size_t cpp = r.cpp;
  if (cpp < 3) return fail(std::string(texts::kUnsupportedCpp) + std::to_string(cpp));
  const size_t n = count / cpp;
  if (n == 0) return fail(std::string(texts::kRasterNoPixel));
  auto value = [&](size_t i) -> float {
    if (is_float) return r.float_samples[i];
    const size_t c = std::min<size_t>(i % cpp, 3);
    const float black = r.black[c];
    // At least 1, so equal or reversed levels cannot divide by zero. With black 1000 and white
    // 15000, a sample of 8000 becomes 0.5.
    const float range = std::max(float(r.white[c]) - black, 1.0f);
    return std::clamp((float(r.samples[i]) - black) / range, 0.0f, 1.0f);
  };
  // Gains are relative to green, and a coefficient of 0 or less counts as 1: 512, 256, 384 give 2,
  // 1, 1.5.
  const float g = r.wb[1] > 0 ? 1.0f / r.wb[1] : 1.0f;
  const float mul[3] = {(r.wb[0] > 0 ? r.wb[0] : 1.0f) * g, 1.0f, g * (r.wb[2] > 0 ? r.wb[2] : 1.0f)};
  std::vector<float> luma(n);
  for (size_t j = 0; j < n; ++j)
    luma[j] = mul[0] * value(j * cpp) * 0.2126f + value(j * cpp + 1) * 0.7152f + mul[2] * value(j * cpp + 2) * 0.0722f;
  // Of 1000 pixels this is index 980 in ascending order. nth_element puts that value in place
  // without a full sort.
  const size_t idx = std::min(n - 1, (98 * n) / 100);
  std::nth_element(luma.begin(), luma.begin() + ptrdiff_t(idx), luma.end());
  const float reference = luma[idx];
  // A reference of 0.45 doubles the exposure, while a nearly black frame keeps scale 1 instead of
  // being blown up. A neutral pixel at the reference lands on 0.9 and is stored as 243.
  const float scale = reference > 0.001f ? 0.9f / reference : 1.0f;
  std::vector<uint8_t> out(n * 3);
  for (size_t j = 0; j < n; ++j) {
    for (size_t c = 0; c < 3; ++c) {
      const float x = srgb_encode(scale * mul[c] * value(j * cpp + c));
      out[j * 3 + c] = uint8_t(std::min(255.0f, std::floor(x * 255.0f)));
    }
  }
  return out;
}

Result<fs::path> develop_raw_for_display(const fs::path& raw, const fs::path& preview, const CacheLimits& limits,
                                         bool prune_after, bool generic) {
  auto done = generic ? develop_generic(raw, preview) : develop_nikon(raw, preview);
  if (!done) return done;
  if (prune_after) throttled_prune(limits);
  return done;
}

}  // namespace tarvilo
