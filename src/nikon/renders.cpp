/*
 * Turns a photo into an image file that later steps can read pixels from, running the Nikon helper
 * for NEF/NRW files and caching the outcome. A request passes from develop_source_image to
 * render_nikon_raw, which takes the helper lock, prunes the cache and looks for a finished PNG. On
 * a miss, run_nikon_render has the helper write raw pixels to a temporary file, maps it, undoes
 * the quarter turn of portrait shots and writes the PNG. The lock is held from before the lookup
 * until the PNG is in place, so a second request for the same render waits and then finds it.
 */
#include "nikon/renders.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <bit>
#include <charconv>
#include <cstring>
#include <optional>
#include <utility>

#include "cache/prune.h"
#include "core/atomic_file.h"
#include "core/fd_io.h"
#include "core/os_error.h"
#include "core/raw_kinds.h"
#include "exif/tiff.h"
#include "imaging/cache_keys.h"
#include "imaging/codecs/codecs.h"
#include "imaging/image_ops.h"
#include "imaging/libraw_develop.h"
#include "imaging/raw.h"
#include "nikon/bridge.h"
#include "imaging/render_png.h"
#include "nikon/texts.h"

namespace tarvilo {

namespace fs = std::filesystem;

namespace {

// Removes the helper's pixel file however the render ends.
struct RemoveOnExit {
  fs::path path;
  ~RemoveOnExit() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing, and a file the helper never
    // created is no error.
    fs::remove(path, ec);
  }
};

// Only the last extension is replaced, so "nikon-K.png" becomes "nikon-K.rgb.tmp" in the same
// folder.
fs::path with_extension(const fs::path& p, const char* ext) {
  fs::path out = p;
  out.replace_extension(ext);
  return out;
}

// The helper's pixel file mapped read-only: W x H x 3 samples, 16-bit ones
// little-endian (the machine's order here, as the codecs keep them);
// surplus bytes of an 8-bit file are ignored.
struct PixelFile {
  // MAP_FAILED, not null, marks an object that owns no mapping.
  void* base = MAP_FAILED;
  size_t size = 0;
  RgbView view;
  PixelFile() = default;
  PixelFile(const PixelFile&) = delete;
  PixelFile& operator=(const PixelFile&) = delete;
  // Leaves the source without a mapping, so munmap runs once. The view points into the mapping
  // rather than into this object and stays valid after the move.
  PixelFile(PixelFile&& o) noexcept : base(std::exchange(o.base, MAP_FAILED)), size(o.size), view(o.view) {}
  ~PixelFile() {
    if (base != MAP_FAILED) munmap(base, size);
  }
};

Result<PixelFile> map_pixel_file(const fs::path& path, Dimensions size, bool sixteen) {
  static_assert(std::endian::native == std::endian::little, "16-bit pixel files are little-endian");
  auto file = open_regular_file(path);
  if (!file) return fail(file.error());
  // Widening the first factor makes the whole product 64-bit. A 6000 x 4000 picture needs
  // 72,000,000 bytes at 8 bits and 144,000,000 at 16.
  const uint64_t need = uint64_t(size.width) * size.height * 3 * (sixteen ? 2 : 1);
  const bool fits = sixteen ? file->size == need : file->size >= need;
  PixelFile px;
  // A file of the wrong length is never mapped, and mmap rejects a length of zero.
  if (fits && need > 0) {
    px.size = size_t(file->size);
    px.base = mmap(nullptr, px.size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, file->fd, 0);
  }
  // Saved before close, which may overwrite errno. The mapping itself outlives the descriptor.
  const int mapping_error = errno;
  close(file->fd);
  if (!fits || need == 0) return fail(std::string(sixteen ? texts::kNikon16BadLength : texts::kNikon8BadLength));
  if (px.base == MAP_FAILED) return fail(os_error_text(mapping_error));
  px.view = RgbView{static_cast<const uint8_t*>(px.base), size.width, size.height, sixteen ? 16 : 8};
  return px;
}

// A picture turned by a quarter for the orientations whose renders arrive
// upright; nothing for the others.
std::optional<codecs::Image> turned_back(const RgbView& v, uint16_t orientation) {
  // Orientations 6 and 8 are the plain quarter turns; the rest, including the half turn 3, go
  // through unchanged.
  if (orientation != 6 && orientation != 8) return std::nullopt;
  codecs::Image img;
  img.width = v.width;
  img.height = v.height;
  img.channels = 3;
  img.bit_depth = uint8_t(v.bit_depth);
  img.pixels.assign(v.pixels, v.pixels + v.row_bytes() * v.height);
  // The opposite turn undoes the one already applied: orientation 6 asks for 90 degrees clockwise,
  // and 8 for 270. A 4000 x 6000 upright picture becomes 6000 x 4000 again.
  return apply_orientation(std::move(img), orientation == 6 ? 8 : 6);
}

// Writes beside the target and renames, so final_path never holds a half-written PNG that a later
// cache lookup would accept.
Status write_png(const RgbView& img, const fs::path& final_path) {
  auto png = encode_render_png(img);
  if (!png) return fail(png.error());
  const fs::path tmp = with_extension(final_path, ".png.tmp");
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(os_error_text(errno));
  Status written = write_all(fd, std::string_view(reinterpret_cast<const char*>(png->data()), png->size()));
  // close can report a late write error, so it counts too, but it doesn't replace an earlier one.
  if (close(fd) != 0 && written) written = fail(os_error_text(errno));
  if (written && rename(tmp.c_str(), final_path.c_str()) != 0) written = fail(os_error_text(errno));
  if (!written) {
    std::error_code ec;
    fs::remove(tmp, ec);
  }
  return written;
}

}  // namespace

// Passes the settings through a temporary Sidecar so that the clamps stay defined in
// normalize_sidecar alone.
NikonDevelop normalize_nikon_develop(NikonDevelop settings) {
  Sidecar s;
  s.develop.nikon = settings;
  return *normalize_sidecar(std::move(s)).develop.nikon;
}

// The buffer is ample: even the smallest floats take fewer than 64 characters in fixed notation,
// so the result code needs no check.
std::string exposure_argument(float exposure) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, exposure, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

Result<uint16_t> read_exif_orientation(const fs::path& file) {
  auto head = exif::read_exif_head(file);
  if (!head) return fail(head.error());
  auto block = exif::find_exif_block(*head);
  if (!block) return uint16_t(1);  // no EXIF data
  auto fields = exif::read_exif_fields(*block);
  if (!fields) return fail(std::string(texts::kExifUnreadable) + fields.error());
  const exif::TiffEntry* e = fields->tiff_field(exif::kTagOrientation);
  // An empty field or one of another type counts as no orientation, whereas a readable number such
  // as 0 or 9 fails below.
  if (!e || e->count == 0 || !(e->type == exif::kByte || e->type == exif::kShort || e->type == exif::kLong))
    return uint16_t(1);
  auto v = fields->reader.unsigned_value(*e);
  if (!v) return fail(std::string(texts::kExifUnreadable) + "the Orientation value lies outside the data");
  if (*v < 1 || *v > 8) return fail(std::string(texts::kBadOrientation));
  return uint16_t(*v);
}

Result<fs::path> run_nikon_render(const fs::path& sdk_dir, const fs::path& image, const fs::path& pixel_path,
                                  const NikonDevelop& settings, bool sixteen, bool preview,
                                  const fs::path& final_path) {
  if (!is_nikon_raw_path(image)) return fail(std::string(texts::kNotNikonRaw));
  const char* word = sixteen ? "render16" : preview ? "preview" : "render";
  // The values are passed without names, so their order is part of the agreement with the helper.
  // Its answer line carries the picture's dimensions.
  auto line = run_nikon_helper(sdk_dir, word, image, pixel_path,
                               {exposure_argument(settings.exposure), std::to_string(settings.white_balance),
                                std::to_string(settings.picture_control), std::to_string(settings.noise_reduction),
                                std::to_string(settings.active_d_lighting)});
  if (!line) return fail(line.error());
  auto size = parse_dimensions(*line);
  if (!size) return fail(size.error());
  // Must stay alive until the PNG is written, because the view reads straight from the mapping.
  auto pixels = map_pixel_file(pixel_path, *size, sixteen);
  if (!pixels) return fail(pixels.error());
  auto orientation = read_exif_orientation(image);
  if (!orientation) return fail(orientation.error());
  // The kit delivers portrait photos upright; turning them back gives every
  // render the stored orientation, on which consumers apply EXIF themselves.
  if (auto turned = turned_back(pixels->view, *orientation))
    TRY_STATUS(write_png(RgbView{turned->pixels.data(), turned->width, turned->height, turned->bit_depth}, final_path));
  else
    TRY_STATUS(write_png(pixels->view, final_path));
  return final_path;
}

Result<fs::path> render_nikon_raw(const fs::path& image, const NikonDevelop& settings, bool preview, bool sixteen) {
  if (!is_nikon_raw_path(image)) return fail(std::string(texts::kNotNikonRaw));
  auto held = nikon_helper_lock().lock();
  if (!held) return fail(held.error());
  auto dir = nikon_sdk_dir();
  if (!dir) return fail(dir.error());
  CacheLimits limits;
  {
    // The inner scope releases the settings lock before the pruning starts. Without stored
    // settings the default limits apply.
    auto current = current_cache_settings().lock();
    if (!current) return fail(current.error());
    if (**current) limits = ***current;
  }
  // Runs before the lookup, so this call can't delete the file it is about to return.
  prune_cache(limits.max_size_mb, limits.max_age_days);
  auto image_time = file_time(image);
  if (!image_time) return fail(image_time.error());
  auto helper_time = file_time(nikon_helper_program(*dir));
  if (!helper_time) return fail(helper_time.error());
  // Normalising before the key is built lets settings that clamp to the same values share one
  // cached render.
  const NikonDevelop normalized = normalize_nikon_develop(settings);
  auto root = ensure_cache_root();
  if (!root) return fail(root.error());
  std::string name = nikon_render_key(image, normalized, *image_time, *helper_time);
  // Swaps the first six characters, "nikon-", so the key must begin with them.
  if (sixteen)
    name.replace(0, 6, "nikon-16-");
  else if (preview)
    name.replace(0, 6, "nikon-preview-");
  const fs::path final_path = *root / name;
  std::error_code ec;
  if (fs::is_regular_file(final_path, ec)) return final_path;
  // Declared after the lock and so destroyed before it: the temporary file is gone by the time
  // another render can start.
  RemoveOnExit pixels{with_extension(final_path, ".rgb.tmp")};
  return run_nikon_render(*dir, image, pixels.path, normalized, sixteen, preview, final_path);
}

Result<std::pair<fs::path, Sidecar>> develop_source_image(const fs::path& image, const Sidecar& sidecar) {
  Sidecar copy = normalize_sidecar(sidecar);
  if (is_nikon_raw_path(image)) {
    const NikonDevelop settings = copy.develop.nikon.value_or(NikonDevelop{});
    auto render = render_nikon_raw(image, settings, false, false);
    if (!render) return fail(render.error());
    // The render already contains these settings; keeping them would apply the development twice.
    copy.develop = Develop{};
    return std::pair{*render, std::move(copy)};
  }
  if (is_generic_raw_path(image)) {
    auto developed = develop_generic_raw(image);
    if (!developed) return fail(developed.error());
    return std::pair{*developed, std::move(copy)};
  }
  PreviewOptions options;
  options.limits = kFixedPreviewLimits;
  auto preview = raw_preview(image, options);
  if (!preview) return fail(preview.error());
  return std::pair{*preview, std::move(copy)};
}

}  // namespace tarvilo
