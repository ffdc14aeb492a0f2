#include "export/pipeline.h"

#include "core/atomic_file.h"
#include "core/paths.h"
#include "core/raw_kinds.h"
#include "exif/tiff.h"
#include "export/jpeg_export.h"
#include "export/nikon_route.h"
#include "export/own_source.h"
#include "export/source_icc.h"
#include "export/texts.h"
#include "export/writers.h"
#include "imaging/codecs/codecs.h"
#include "imaging/image_ops.h"
#include "imaging/libraw_develop.h"

namespace tarvilo {

namespace fs = std::filesystem;

namespace {

struct Working {
  codecs::Image image;
  Sidecar record;
  std::optional<IccBytes> own_profile;  // the profile the pixels are in (photos that are no RAW files)
};

bool decoder_turns(const fs::path& image) {
  const std::string ext = lowercase_extension(image);
  return ext == "heic" || ext == "heif" || ext == "avif";
}

Result<codecs::Image> decode_path(const fs::path& p) { return codecs::decode_file(p); }

Result<Working> nikon_16(const fs::path& image, const Sidecar& record) {
  auto render = nikon_render(image, record.develop.nikon.value_or(NikonDevelop{}), false, true);
  if (!render) return fail(render.error());
  auto decoded = decode_path(*render);
  if (!decoded) return fail(decoded.error());
  // Nikon renders keep the orientation in which the RAW data is stored.
  return Working{upright_for_photo(to_rgb16(std::move(*decoded)), image), with_neutral_develop(record), std::nullopt};
}

Result<Working> generic_raw_16(const fs::path& image, const Sidecar& record) {
  auto developed = develop_generic_raw(image);
  if (!developed) return fail(developed.error());
  auto decoded = decode_path(*developed);
  if (!decoded) return fail(decoded.error());
  return Working{to_rgb16(std::move(*decoded)), record, std::nullopt};
}

// A Nikon render of 8 bits (other photos keep their own pixels, and other
// RAW files take the 16-bit route).
Result<Working> developed_source_route(const fs::path& image, const Sidecar& sidecar) {
  auto source = export_develop_source(image, sidecar);
  if (!source) return fail(source.error());
  auto decoded = decode_path(source->first);
  if (!decoded) return fail(decoded.error());
  // Nikon renders keep the orientation in which the RAW data is stored.
  return Working{upright_for_photo(std::move(*decoded), image), std::move(source->second), std::nullopt};
}

Result<Working> own_pixels(const fs::path& image, const Sidecar& record) {
  auto source = load_export_source(image, ProfileRule::declared);
  if (!source) return fail(source.error());
  return Working{std::move(source->image), record, std::move(source->profile)};
}

Result<Working> sixteen_bit_route(const fs::path& image, const Sidecar& sidecar) {
  const Sidecar record = normalize_sidecar(sidecar);
  if (is_nikon_raw_path(image)) return nikon_16(image, record);
  if (is_raw_extension(lowercase_extension(image))) return generic_raw_16(image, record);
  auto working = own_pixels(image, record);
  if (working) working->image = to_rgb16(std::move(working->image));
  return working;
}

// The photo's own pixels at their own depth, in their own layout.
Result<Working> direct_route(const fs::path& image, const Sidecar& sidecar) {
  return own_pixels(image, normalize_sidecar(sidecar));
}

// Orientation of the source once its pixels are decoded as stored.
uint32_t photo_orientation(const fs::path& image) {
  if (is_generic_raw_path(image)) return 1;
  if (decoder_turns(image)) return 1;
  return exif::read_exif_orientation_file(image);
}

// A JPEG that is only resized (no straightening, no crop) can be decoded
// at a DCT scale that still covers the output size: the decoder then does
// most of the reduction, which is where the time of a large photo goes.
struct ScaledPlan {
  uint32_t width = 0, height = 0;
};

std::optional<ScaledPlan> scaled_plan(std::span<const uint8_t> bytes, const Sidecar& record,
                                      const std::optional<Resize>& resize, uint32_t orientation) {
  if (!resize || record.transform.crop || rotation_applies(record.transform.rotation)) return std::nullopt;
  if (codecs::sniff_format(bytes) != codecs::ImageFormat::jpeg) return std::nullopt;
  auto info = codecs::probe_jpeg(bytes);
  if (!info || info->components == 4) return std::nullopt;
  uint32_t w = info->width, h = info->height;
  if (orientation >= 5 && orientation <= 8) std::swap(w, h);
  const int32_t turn = ((record.transform.orientation_rotation % 360) + 360) % 360;
  if (turn == 90 || turn == 270) std::swap(w, h);
  auto target = resize_target(w, h, *resize);
  if (!target || ((*target)[0] == w && (*target)[1] == h)) return std::nullopt;
  // Only reductions by at least half gain anything.
  if (uint64_t((*target)[0]) * 2 > w || uint64_t((*target)[1]) * 2 > h) return std::nullopt;
  return ScaledPlan{(*target)[0], (*target)[1]};
}

struct JpegSource {
  Working working;
  std::optional<ScaledPlan> scaled;  // the resize left to do, when decoded scaled
};

Result<JpegSource> high_quality_jpeg_route(const fs::path& image, const Sidecar& sidecar,
                                           const std::optional<Resize>& resize) {
  const Sidecar record = normalize_sidecar(sidecar);
  if (is_nikon_raw_path(image)) {
    auto w = nikon_16(image, record);
    if (!w) return fail(w.error());
    return JpegSource{std::move(*w), std::nullopt};
  }
  if (is_generic_raw_path(image)) {
    auto w = generic_raw_16(image, record);
    if (!w) return fail(w.error());
    return JpegSource{std::move(*w), std::nullopt};
  }
  auto file = read_file(image);
  if (!file) return fail(file.error());
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(file->data()), file->size());
  const std::string ext = lowercase_extension(image);
  const bool heif = ext == "heic" || ext == "heif";
  auto icc = resolve_source_icc_bytes(bytes, heif);
  if (!icc) return fail(icc.error());
  codecs::Image img;
  std::optional<ScaledPlan> scaled;
  if (heif) {
    auto decoded = decode_heif_for_export(bytes);
    if (!decoded) return fail(decoded.error());
    img = std::move(*decoded);
  } else {
    const uint32_t orientation = exif::read_exif_orientation(bytes);
    scaled = scaled_plan(bytes, record, resize, orientation);
    Result<codecs::Image> decoded = fail(std::string());
    if (scaled) {
      codecs::JpegDecodeOptions options;
      options.cover_size = std::max(scaled->width, scaled->height);
      decoded = codecs::decode_jpeg(bytes, options);
    } else {
      decoded = codecs::decode_image(bytes);
    }
    if (!decoded) return fail(decoded.error());
    img = apply_orientation(std::move(*decoded), orientation);
    if (scaled && (std::max(img.width, img.height) < std::max(scaled->width, scaled->height) ||
                   std::min(img.width, img.height) < std::min(scaled->width, scaled->height)))
      return fail("JPEG: the scaled decode is smaller than the export");
  }
  img = to_rgb16(std::move(img));
  if (*icc) TRY_STATUS(convert_to_srgb(img, **icc));
  img.icc.clear();
  return JpegSource{Working{std::move(img), record, std::nullopt}, scaled};
}

// PNG or WebP with a profile, written once through a unique temporary.
Status write_with_profile(const codecs::Image& image, const fs::path& output, ExportFormat format,
                          std::span<const uint8_t> icc) {
  auto bytes = encode_with_profile(image, format, icc);
  if (!bytes) return fail(bytes.error());
  AtomicWriteOptions opts;
  opts.temp_extension = kExportTempExtension;
  return write_file_atomic(output, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), opts);
}

// The pixels to write and the profile to store with them: none with
// "remove"; the Nikon kit's for NEF/NRW; sRGB in a TIFF of another RAW file
// (whose PNG and WebP are 8-bit RGB without one); every other photo's own
// profile, fitted to the pixels the format stores.
Result<WrittenPixels> written_pixels(const ExportRequest& r, codecs::Image rendered, const std::optional<IccBytes>& own) {
  const bool tiff = r.format == ExportFormat::tiff8 || r.format == ExportFormat::tiff16;
  const SourceKind kind = source_kind(r.image);
  if (kind == SourceKind::other_raw && !tiff) rendered = codecs::to_rgb8(rendered);
  if (r.metadata.remove_profile()) return WrittenPixels{std::move(rendered), std::nullopt};
  switch (kind) {
    case SourceKind::nikon_raw: {
      auto icc = nikon_icc_profile();
      if (!icc) return fail(icc.error());
      return WrittenPixels{std::move(rendered), std::move(*icc)};
    }
    case SourceKind::other_raw: {
      if (!tiff) return WrittenPixels{std::move(rendered), std::nullopt};
      auto icc = srgb_profile_bytes();
      if (!icc) return fail(icc.error());
      return WrittenPixels{std::move(rendered), std::move(*icc)};
    }
    case SourceKind::other: break;
  }
  // Only PNG stores grey pixels as grey; TIFF and WebP store RGB.
  return fit_profile(std::move(rendered), own, r.format == ExportFormat::png);
}

}  // namespace

SourceKind source_kind(const fs::path& image) {
  if (is_nikon_raw_path(image)) return SourceKind::nikon_raw;
  if (is_generic_raw_path(image)) return SourceKind::other_raw;
  return SourceKind::other;
}

ExportRoute export_route(ExportFormat format, SourceKind kind) {
  switch (format) {
    case ExportFormat::jpeg: return ExportRoute::high_quality_jpeg;
    // A photo that is no RAW file keeps its own pixels: its display preview
    // (a quality-75 JPEG for TIFF and HEIF) would lose depth, detail and
    // profile.
    case ExportFormat::png:
    case ExportFormat::webp:
    case ExportFormat::tiff8:
      return kind == SourceKind::nikon_raw   ? ExportRoute::developed_source
             : kind == SourceKind::other_raw ? ExportRoute::sixteen_bit
                                             : ExportRoute::direct;
    case ExportFormat::tiff16: return ExportRoute::sixteen_bit;
  }
  return ExportRoute::high_quality_jpeg;
}

Sidecar with_neutral_develop(Sidecar s) {
  s.develop = Develop{};
  return s;
}

codecs::Image upright_for_photo(codecs::Image image, const fs::path& photo) {
  const uint32_t orientation = photo_orientation(photo);
  if (orientation < 2 || orientation > 8) return image;
  return apply_orientation(std::move(image), orientation);
}

namespace {

Status write_export(const ExportRequest& r, const fs::path& output) {
  const SourceKind kind = source_kind(r.image);
  const ExportRoute route = export_route(r.format, kind);
  if (route == ExportRoute::high_quality_jpeg) {
    auto source = high_quality_jpeg_route(r.image, r.sidecar, r.resize);
    if (!source) return fail(source.error());
    codecs::Image rendered;
    if (source->scaled) {
      rendered = render_edits(std::move(source->working.image), source->working.record, std::nullopt);
      if (rendered.width != source->scaled->width || rendered.height != source->scaled->height)
        rendered = resize_lanczos3(rendered, source->scaled->width, source->scaled->height);
    } else {
      rendered = render_edits(std::move(source->working.image), source->working.record, r.resize);
    }
    return write_export_jpeg_file(rendered, output, r.quality, r.metadata, r.image);
  }
  Result<Working> working = route == ExportRoute::developed_source ? developed_source_route(r.image, r.sidecar)
                            : route == ExportRoute::sixteen_bit    ? sixteen_bit_route(r.image, r.sidecar)
                                                                   : direct_route(r.image, r.sidecar);
  if (!working) return fail(working.error());
  codecs::Image rendered = render_edits(std::move(working->image), working->record, r.resize);
  rendered.icc.clear();
  auto written = written_pixels(r, std::move(rendered), working->own_profile);
  if (!written) return fail(written.error());
  if (r.format == ExportFormat::tiff8 || r.format == ExportFormat::tiff16) {
    std::optional<std::span<const uint8_t>> span;
    if (written->profile) span = std::span<const uint8_t>(*written->profile);
    return write_tiff_file(written->image, output, r.format == ExportFormat::tiff16, span);
  }
  // The profile goes in before the one rename, so a failure leaves nothing
  // under the output name.
  if (written->profile) return write_with_profile(written->image, output, r.format, *written->profile);
  return write_image_file(written->image, output, r.format, r.quality);
}

}  // namespace

Result<fs::path> export_image_task(const ExportRequest& r) {
  // With appendIfExists an existing name is never taken, the source's included.
  if (!r.append_if_exists)
    TRY_STATUS(refuse_own_source(r.image, export_output_path(r.image, r.output_dir, r.format, false)));
  auto name = reserve_output_path(r.image, r.output_dir, r.format, r.append_if_exists);
  if (!name) return fail(name.error());
  if (auto done = write_export(r, name->path); !done) {
    name->release();
    return fail(done.error());
  }
  return name->path;
}

}  // namespace tarvilo
