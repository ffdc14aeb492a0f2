#include "imaging/raw.h"

#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <system_error>

#include "cache/file_locks.h"
#include "cache/prune.h"
#include "core/atomic_file.h"
#include "core/fd_io.h"
#include "core/os_error.h"
#include "core/paths.h"
#include "imaging/cache_keys.h"
#include "imaging/codec_bridge.h"
#include "imaging/embedded_preview.h"
#include "imaging/file_bytes.h"
#include "imaging/production_gate.h"
#include "imaging/raw_display.h"
#include "imaging/scaled_jpeg.h"

namespace tarvilo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOrientedTag = "raw-orientation-v1";
// NEF/NRW files embed small previews (160 px and so on) that look poor on
// screen; below this size the raw data is developed instead.
constexpr uint32_t kNikonPreviewThreshold = 1000;
constexpr uint32_t kGenericPreviewThreshold = 1;
// Embedded JPEGs are never found in a RAW file's first bytes (its header).
constexpr size_t kScanStart = 16;

bool exists_following_links(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::status(p, ec));
}

// An existing preview file is a valid preview, unless the caller asks to
// check it: then a torn or empty one is removed and produced again.
bool usable_cached(const fs::path& preview, bool revalidate) {
  if (!exists_following_links(preview)) return false;
  if (!revalidate || cached_jpeg_is_sound(preview)) return true;
  std::error_code ec;
  fs::remove(preview, ec);
  return false;
}

// The product written part after part to a unique temporary that a rename
// moves into place, so a preview that only gains an EXIF segment is never
// assembled in memory (the camera's JPEG runs to megabytes). Cache products
// need no durability: a file lost to a crash is produced again, and a torn
// one is caught by revalidation.
Status write_cache_file(const fs::path& target, std::initializer_list<std::span<const uint8_t>> parts,
                        std::string_view temp_ext) {
  auto tmp = create_temp_file(target.parent_path(), target.filename().native(), temp_ext);
  if (!tmp) return fail(tmp.error());
  Status written = ok();
  for (const auto& part : parts) {
    if (written) written = write_all(tmp->fd, std::string_view(reinterpret_cast<const char*>(part.data()), part.size()));
  }
  if (::close(tmp->fd) != 0 && written) written = fail(os_error_text(errno));
  if (written && ::rename(tmp->path.c_str(), target.c_str()) != 0) written = fail(os_error_text(errno));
  if (!written) ::unlink(tmp->path.c_str());
  return written;
}

Result<fs::path> tiff_heif_branch(const fs::path& path, const std::string& ext, const PreviewOptions& o) {
  auto preview = preview_cache_key(path, false);
  if (!preview) return preview;
  if (usable_cached(*preview, o.revalidate)) return preview;
  const ProductionSlot slot;
  Result<Rgb8Image> image = (ext == "heic" || ext == "heif") ? decode_heif_file_rgb8(path) : decode_file_rgb8(path, ext);
  if (!image) return fail(image.error());
  auto jpeg = encode_jpeg_rgb8(*image, 75);
  if (!jpeg) return fail(jpeg.error());
  TRY_STATUS(write_cache_file(*preview, {*jpeg}, "tmp"));
  if (o.prune_after) throttled_prune(o.limits);
  return preview;
}

std::optional<fs::path> sibling_of(const fs::path& path, const PreviewOptions& o) {
  if (o.context) return sibling_jpeg_for(*o.context, path);
  return find_sibling_jpeg(path);
}

Result<fs::path> raw_branch(const fs::path& path, const PreviewOptions& o) {
  if (auto sibling = sibling_of(path, o)) return *sibling;
  auto preview = preview_cache_key(path, true);
  if (!preview) return preview;
  if (usable_cached(*preview, o.revalidate)) return preview;
  const ProductionSlot slot;
  const bool generic = is_generic_raw_path(path);
  auto develop = [&] { return develop_raw_for_display(path, *preview, o.limits, o.prune_after, generic); };
  std::optional<std::vector<uint8_t>> dng;
  uint32_t orientation = 1;
  std::span<const uint8_t> chosen;
  // Both stay alive until the preview is written: `chosen` points into one.
  std::optional<FileBytes> whole;
  std::optional<LazyFile> lazy;
  if (generic && lowercase_extension(path) == "dng") {
    // The first image is decoded from the whole file.
    auto file = read_file_bytes(path);
    if (!file) return develop();
    whole.emplace(std::move(*file));
    dng = dng_first_image_preview(whole->span());
  }
  const uint32_t threshold = generic ? kGenericPreviewThreshold : kNikonPreviewThreshold;
  if (dng) {
    chosen = *dng;
    orientation = read_raw_orientation(whole->span());
  } else if (whole) {
    // A DNG without a usable first image: its bytes are in memory already,
    // so the scan runs over them rather than reading the file a second time.
    const auto best = scan_embedded_jpegs(whole->span(), std::min(kScanStart, whole->size()));
    if (!best || best->measure < threshold) return develop();
    chosen = whole->span().subspan(best->offset, best->length);
    orientation = read_raw_orientation(whole->span());
  } else {
    // One streaming pass finds every place a JPEG may start and keeps the
    // chunks the walks will need (the JPEGs themselves, and the head that
    // holds the orientation) as they pass, so a preview costs one read of
    // the file.
    SoiPositions sois;
    JpegStretches stretches;
    auto file = LazyFile::open(
        path, [&](std::span<const uint8_t> chunk, size_t offset) { sois.feed_chunk(chunk, offset); },
        [&](std::span<const uint8_t> chunk, size_t offset) {
          return stretches.feed_chunk(chunk, offset, sois.positions()) || offset < kRawHeadBytes;
        });
    if (!file) return develop();
    lazy.emplace(std::move(*file));
    const auto best = scan_embedded_jpegs(*lazy, std::min(kScanStart, lazy->size()), sois.positions());
    if (!best || best->measure < threshold) return develop();
    chosen = std::span<const uint8_t>(lazy->data() + best->offset, best->length);
    orientation = read_raw_orientation(*lazy);
  }
  if (orientation >= 2 && orientation <= 8) {
    auto marked = embed_orientation_parts(chosen, orientation);
    if (!marked) return develop();
    TRY_STATUS(write_cache_file(*preview, {marked->head, chosen.subspan(marked->rest_offset)}, "etmp"));
  } else {
    // Nothing to record: the camera's JPEG is stored byte for byte.
    TRY_STATUS(write_cache_file(*preview, {chosen}, "etmp"));
  }
  if (o.prune_after) throttled_prune(o.limits);
  return preview;
}

}  // namespace

Result<fs::path> preview_cache_key(const fs::path& path, bool oriented) {
  CacheKey key;
  key.text(path.native());
  if (oriented) key.text(kOrientedTag);
  if (auto st = file_stamp(path)) key.stamp(*st);
  auto dir = ensure_cache_root();
  if (!dir) return fail(dir.error());
  return *dir / (key.hex() + ".jpg");
}

bool cached_jpeg_is_sound(const fs::path& path) {
  auto bytes = read_file(path);
  if (!bytes || bytes->empty()) return false;
  return jpeg_decodes_cleanly(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
}

Result<fs::path> raw_preview(const fs::path& path, const PreviewOptions& options) {
  auto preview = [&](const PreviewOptions& o) -> Result<fs::path> {
    const std::string ext = lowercase_extension(path);
    if (ext == "tif" || ext == "tiff" || ext == "avif" || ext == "heic" || ext == "heif")
      return tiff_heif_branch(path, ext, o);
    if (is_raw_extension(ext)) return raw_branch(path, o);
    return path;
  };
  if (!options.revalidate) return with_cache_file_lock(path.native(), [&] { return preview(options); });
  // Requests to check a preview that arrive together share one check (and
  // production, when the file was torn): the others take what it left.
  return with_shared_remake(path.native(), [&](bool anew) {
    PreviewOptions o = options;
    o.revalidate = anew;
    return preview(o);
  });
}

}  // namespace tarvilo
