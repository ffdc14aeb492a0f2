#include "imaging/transformed_preview.h"

#include "imaging/production_gate.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "core/atomic_file.h"
#include "core/fd_io.h"
#include "core/os_error.h"
#include "core/poisonable_mutex.h"
#include "exif/tiff.h"
#include "imaging/cache_keys.h"
#include "imaging/codecs/codecs.h"
#include "imaging/image_ops.h"
#include "imaging/production_gate.h"
#include "imaging/raw.h"
#include "imaging/render_edits.h"
#include "imaging/render_png.h"

namespace tarvilo {

namespace fs = std::filesystem;

namespace {

// One production or lookup at a time for the whole process: a rotation
// already spreads over every core, so two at once would only share them.
PoisonableMutex& transformed_preview_lock() {
  static PoisonableMutex lock;
  return lock;
}

Sidecar neutral_sidecar(const Transform& transform) {
  Sidecar s;
  s.transform = transform;
  return normalize_sidecar(std::move(s));
}

bool is_identity(const Transform& t) { return t.rotation == 0 && t.orientation_rotation == 0 && !t.crop; }

// An orientation that actually turns or mirrors the picture.
bool turns(std::optional<uint16_t> orientation) { return orientation && *orientation >= 2 && *orientation <= 8; }

// RGB pictures (every Nikon render, and most photos when nothing leaves
// transparent corners) go through the banded parallel writer: libpng's
// default settings took ten seconds for a 24-megapixel render. Other layouts
// keep the image library's encoder.
Result<std::vector<uint8_t>> encode_cache_png(const codecs::Image& image) {
  if (image.channels == 3 && (image.bit_depth == 8 || image.bit_depth == 16)) return encode_render_png(image);
  return codecs::encode_png(image);
}

Status produce(const fs::path& source, const fs::path& target, const Sidecar& sidecar,
               std::optional<uint16_t> orientation) {
  auto bytes = read_file(source);
  if (!bytes) return fail(bytes.error());
  const std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size());
  auto decoded = codecs::decode_image(data);
  if (!decoded) return fail(decoded.error());
  // The source's orientation and the user's quarter turn in one pass: a
  // 24-megapixel turn costs about as much as the rest of the geometry.
  const uint32_t stored = orientation ? *orientation : exif::read_exif_orientation(data);
  Sidecar rest = sidecar;
  rest.transform.orientation_rotation = 0;
  codecs::Image turned =
      apply_orientation(std::move(*decoded), orientation_then_clockwise(stored, sidecar.transform.orientation_rotation));
  const codecs::Image rendered = render_edits(std::move(turned), rest, std::nullopt);
  auto png = encode_cache_png(rendered);
  if (!png) return fail(png.error());
  fs::path temp = target;
  temp.replace_extension("png.tmp");
  std::string_view out(reinterpret_cast<const char*>(png->data()), png->size());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return fail(os_error_text(errno));
  return close_and_rename(fd, temp, target, write_all(fd, out));
}

}  // namespace

Result<std::optional<Transform>> read_transform_arg(const Args& args, std::string_view key) {
  auto value = args.optional_value(key);
  if (!value) return fail(value.error());
  if (!*value) return std::optional<Transform>();
  auto transform = transform_from_json(**value);
  if (!transform) return fail(args.invalid(key, transform.error()));
  return std::optional<Transform>(*transform);
}

std::string transformed_preview_key(const fs::path& source, int64_t mtime_sec, uint32_t mtime_nsec,
                                    const Transform& normalised, std::optional<uint16_t> orientation) {
  CacheKey key;
  key.text(source.native());
  key.mtime(FileStamp{0, mtime_sec, mtime_nsec});
  key.text(transform_to_json(normalised));
  if (orientation) key.text("orientation " + std::to_string(*orientation));
  return key.hex();
}

Result<fs::path> render_transformed_preview(const fs::path& source, const Transform& transform,
                                            std::optional<uint16_t> orientation) {
  const Sidecar sidecar = neutral_sidecar(transform);
  if (is_identity(sidecar.transform) && !turns(orientation)) return source;
  auto stamp = file_stamp(source);
  if (!stamp) return fail(stamp.error());
  const std::string key =
      transformed_preview_key(source, stamp->mtime_sec, stamp->mtime_nsec, sidecar.transform, orientation);
  auto root = ensure_cache_root();
  if (!root) return fail(root.error());
  const fs::path target = *root / ("transformed-" + key + ".png");
  auto guard = transformed_preview_lock().lock();
  if (!guard) return fail(guard.error());
  std::error_code ec;
  if (fs::is_regular_file(target, ec)) return target;
  const ProductionSlot slot;
  if (auto made = produce(source, target, sidecar, orientation); !made) return fail(made.error());
  return target;
}

Result<fs::path> decode_raw_for_display_task(const fs::path& image, const CacheLimits& limits,
                                             const std::optional<Transform>& transform) {
  auto source = raw_preview(image, PreviewOptions{.limits = limits, .context = nullptr, .prune_after = true});
  if (!source) return fail(source.error());
  if (!transform) return *source;
  return render_transformed_preview(*source, *transform);
}

}  // namespace tarvilo
