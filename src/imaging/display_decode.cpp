#include "imaging/display_decode.h"

#include <algorithm>
#include <cmath>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "imaging/cache_keys.h"
#include "imaging/codecs/codecs.h"
#include "imaging/file_bytes.h"
#include "imaging/image_ops.h"
#include "imaging/production_gate.h"
#include "imaging/raw.h"
#include "imaging/raw_paths.h"

namespace tarvilo {

namespace fs = std::filesystem;

namespace {

bool turns_sideways(uint32_t orientation) { return orientation >= 5 && orientation <= 8; }

PixelSize stored_for(PixelSize upright, uint32_t orientation) {
  return turns_sideways(orientation) ? PixelSize{upright.height, upright.width} : upright;
}

uint32_t scaled_side(uint32_t side, unsigned eighths) { return uint32_t((uint64_t(side) * eighths + 7) / 8); }

// Quality high enough that the reduction is what the eye sees, low enough
// that a view-sized picture stays a few hundred kilobytes.
constexpr int kDisplayQuality = 90;

// `stored` is the picture's size as the probe read it from the header. The
// cheapest way each library offers to a picture near the target: JPEG at the
// smallest DCT scale that covers it, WebP scaled to it while decoding; the
// others at full size.
Result<codecs::Image> decode_covering(std::span<const uint8_t> bytes, codecs::ImageFormat format, PixelSize stored,
                                      PixelSize stored_target, const codecs::DecodeLimits& limits) {
  if (format == codecs::ImageFormat::webp)
    return codecs::decode_webp_scaled(bytes, stored_target.width, stored_target.height, limits);
  if (format != codecs::ImageFormat::jpeg) return codecs::decode_image(bytes, limits);
  codecs::JpegDecodeOptions options;
  options.scale_eighths = covering_scale_eighths(stored, stored_target);
  options.force_rgb = true;
  options.limits = limits;
  return codecs::decode_jpeg(bytes, options);
}

}  // namespace

PixelSize fit_into_box(PixelSize photo, PixelSize box) {
  if (photo.width == 0 || photo.height == 0) return {1, 1};
  const double r = std::min({double(box.width) / photo.width, double(box.height) / photo.height, 1.0});
  auto side = [r](uint32_t s) { return std::max<uint32_t>(1, uint32_t(std::llround(s * r))); };
  return {side(photo.width), side(photo.height)};
}

unsigned covering_scale_eighths(PixelSize stored, PixelSize target) {
  for (unsigned n = 1; n < 8; ++n)
    if (scaled_side(stored.width, n) >= target.width && scaled_side(stored.height, n) >= target.height) return n;
  return 8;
}

Result<DisplayPicture> make_display_picture(std::span<const uint8_t> bytes, PixelSize box,
                                            const codecs::DecodeLimits& limits) {
  if (box.width == 0 || box.height == 0 || box.width > kMaxDisplaySide || box.height > kMaxDisplaySide)
    return fail("display size out of range: " + std::to_string(box.width) + " x " + std::to_string(box.height));
  const auto format = codecs::sniff_format(bytes);
  if (format == codecs::ImageFormat::unknown) return fail("The image format could not be determined");
  auto info = codecs::probe_image(bytes);
  if (!info) return fail(info.error());
  // JPEG orientation is the EXIF block's (the web view turns JPEGs the same
  // way); the other decoders answer pixels as stored and the web view shows
  // them so.
  const uint32_t orientation = format == codecs::ImageFormat::jpeg ? info->orientation : 1;
  const PixelSize stored{info->width, info->height};
  const PixelSize natural = stored_for(stored, orientation);
  const PixelSize fitted = fit_into_box(natural, box);
  const PixelSize stored_fit = stored_for(fitted, orientation);
  auto decoded = decode_covering(bytes, format, stored, stored_fit, limits);
  if (!decoded) return fail(decoded.error());
  // Reduced first, in its own layout: the conversion of 16-bit, grey or
  // alpha pictures then touches view-sized pixels only. JPEGs arrive as
  // 8-bit RGB already: taken as they are, not a copy.
  codecs::Image picture = std::move(*decoded);
  // A picture decoded at full size is first brought near the target by a
  // whole factor (what DCT scaling does for JPEGs), then reduced exactly.
  const uint32_t factor = std::min(picture.width / stored_fit.width, picture.height / stored_fit.height);
  if (factor >= 2) picture = shrink_by(picture, factor);
  if (picture.width != stored_fit.width || picture.height != stored_fit.height)
    picture = resize_area(picture, stored_fit.width, stored_fit.height);
  codecs::Image rgb = picture.channels == 3 && picture.bit_depth == 8 ? std::move(picture) : codecs::to_rgb8(picture);
  codecs::Image upright = apply_orientation(std::move(rgb), orientation);
  codecs::JpegEncodeOptions encode;
  encode.quality = kDisplayQuality;
  encode.icc = upright.icc;
  auto jpeg = codecs::encode_jpeg(upright, encode);
  if (!jpeg) return fail(jpeg.error());
  return DisplayPicture{std::move(*jpeg), upright.width, upright.height, natural.width, natural.height};
}

namespace {

struct DisplayKey {
  std::string path;
  FileStamp stamp;
  PixelSize box;
  bool operator==(const DisplayKey&) const = default;
};

struct DisplayCache {
  std::mutex mutex;
  // Most recently used first; searched in order (a few hundred entries at
  // most).
  std::list<std::pair<DisplayKey, std::shared_ptr<const DisplayPicture>>> entries;
  size_t bytes = 0;
  const size_t max_entries;  // 0: bounded by bytes only
  const size_t max_bytes;    // 0: bounded by entries only

  DisplayCache(size_t entries_bound, size_t bytes_bound) : max_entries(entries_bound), max_bytes(bytes_bound) {}

  std::shared_ptr<const DisplayPicture> find(const DisplayKey& key) {
    std::lock_guard lock(mutex);
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (it->first == key) {
        entries.splice(entries.begin(), entries, it);
        return it->second;
      }
    }
    return nullptr;
  }

  void keep(DisplayKey key, std::shared_ptr<const DisplayPicture> picture) {
    std::lock_guard lock(mutex);
    std::erase_if(entries, [&](const auto& e) {
      if (!(e.first == key)) return false;
      bytes -= e.second->jpeg.size();
      return true;
    });
    bytes += picture->jpeg.size();
    entries.emplace_front(std::move(key), std::move(picture));
    // The newest answer always stays, whatever its size.
    while (entries.size() > 1 && ((max_entries != 0 && entries.size() > max_entries) ||
                                  (max_bytes != 0 && bytes > max_bytes))) {
      bytes -= entries.back().second->jpeg.size();
      entries.pop_back();
    }
  }
};

DisplayCache& cache_for(PixelSize box) {
  static DisplayCache views(kDisplayCacheEntries, 0);
  static DisplayCache cells(0, kCellCacheBytes);
  return is_cell_box(box) ? cells : views;
}

// A TIFF, AVIF or HEIF photo's display preview, once made (a JPEG the cache
// keeps for thumbnails and analyses): decoded at a DCT scale it is the
// cheapest way to a view-sized picture of the photo. Shown as stored, like
// the photo itself.
std::optional<fs::path> made_preview(const fs::path& path) {
  const auto ext = path_extension(path);
  if (!ext) return std::nullopt;
  const std::string e = ascii_lower(*ext);
  if (e != "tif" && e != "tiff" && e != "avif" && e != "heic" && e != "heif") return std::nullopt;
  auto preview = preview_cache_key(path, false);
  if (!preview) return std::nullopt;
  std::error_code ec;
  const auto size = fs::file_size(*preview, ec);
  if (ec || size == 0) return std::nullopt;
  return *preview;
}

Result<DisplayKey> key_of(const fs::path& path, PixelSize box) {
  auto stamp = file_stamp(path);
  if (!stamp) return fail(stamp.error());
  return DisplayKey{path.native(), *stamp, box};
}

}  // namespace

Result<std::shared_ptr<const DisplayPicture>> display_picture(const fs::path& path, PixelSize box) {
  auto key = key_of(path, box);
  if (!key) return fail(key.error());
  DisplayCache& cache = cache_for(key->box);
  if (auto hit = cache.find(*key)) return hit;
  std::shared_ptr<const DisplayPicture> made;
  {
    const ProductionSlot slot;  // the photo's bytes and pixels are held from here on
    auto bytes = read_file_bytes(made_preview(path).value_or(path));
    if (!bytes) return fail(bytes.error());
    auto picture = make_display_picture(bytes->span(), box);
    if (!picture) return fail(picture.error());
    made = std::make_shared<const DisplayPicture>(std::move(*picture));
  }
  cache.keep(std::move(*key), made);
  return made;
}

}  // namespace tarvilo
