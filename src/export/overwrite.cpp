#include "export/overwrite.h"

#include <algorithm>
#include <cstring>

#include "core/atomic_file.h"
#include "core/paths.h"
#include "core/raw_kinds.h"
#include "export/jpeg_export.h"
#include "export/own_source.h"
#include "export/texts.h"
#include "export/writers.h"
#include "imaging/codecs/codecs.h"
#include "imaging/render_edits.h"

namespace tarvilo {

namespace fs = std::filesystem;
namespace T = export_texts;

namespace {

std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

bool is_exif(const JpegSegment& s) { return is_exif_app1(s.marker, bytes_of(s.payload)); }
bool is_xmp(const JpegSegment& s) { return s.payload.size() > 28 && is_xmp_app1(s.marker, bytes_of(s.payload)); }

// Orientation 1 in IFD0 of one payload, in the file's byte order.
void reset_orientation(std::string& p) {
  if (p.size() <= 13) return;
  const bool little = p[6] == 'I' && p[7] == 'I';
  const bool big = p[6] == 'M' && p[7] == 'M';
  if (!little && !big) return;
  auto u16 = [&](uint64_t t) {
    const auto* b = reinterpret_cast<const uint8_t*>(p.data()) + 6 + t;
    return little ? uint16_t(b[0] | (b[1] << 8)) : uint16_t((b[0] << 8) | b[1]);
  };
  auto u32 = [&](uint64_t t) {
    const auto* b = reinterpret_cast<const uint8_t*>(p.data()) + 6 + t;
    return little ? uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24)
                  : (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
  };
  if (u16(2) != 42) return;
  const uint64_t ifd0 = u32(4);
  if (6 + ifd0 + 2 > p.size()) return;
  const uint16_t count = u16(ifd0);
  for (uint64_t k = 0; k < count && 6 + ifd0 + 2 + 12 * (k + 1) <= p.size(); ++k) {
    const uint64_t e = ifd0 + 2 + 12 * k;
    if (u16(e) == 274 && u16(e + 2) == 3 && u32(e + 4) == 1) {
      p[6 + e + 8] = little ? 1 : 0;
      p[6 + e + 9] = little ? 0 : 1;
      return;
    }
  }
}

}  // namespace

Result<ExportFormat> overwrite_format(const fs::path& photo) {
  const std::string ext = lowercase_extension(photo);
  if (ext == "jpg" || ext == "jpeg") return ExportFormat::jpeg;
  if (ext == "png") return ExportFormat::png;
  if (ext == "webp") return ExportFormat::webp;
  if (is_raw_extension(ext)) return fail(std::string(T::kOverwriteRaw));
  return fail(std::string(T::kUnsupportedFormat) + ext);
}

std::vector<JpegSegment> source_exif_segments(const std::vector<JpegSegment>& old_segments,
                                              const MetadataMergeOptions& options) {
  std::vector<JpegSegment> out;
  for (const auto& s : old_segments) {
    if (!is_exif(s)) continue;
    out.push_back(s);
    if (options.reset_orientation) reset_orientation(out.back().payload);
  }
  return out;
}

std::vector<JpegSegment> merge_jpeg_metadata(const std::vector<JpegSegment>& old_segments,
                                             std::vector<JpegSegment> new_segments,
                                             const MetadataMergeOptions& options) {
  std::vector<JpegSegment> front;
  if (!options.strip_exif) front = source_exif_segments(old_segments, options);
  std::vector<JpegSegment> app2, app13;
  for (const auto& s : old_segments) {
    if (!options.strip_xmp_iptc && is_xmp(s)) front.push_back(s);
    if (!options.strip_app2 && s.marker == 0xE2) app2.push_back(s);
    if (!options.strip_xmp_iptc && s.marker == 0xED) app13.push_back(s);
  }
  front.insert(front.end(), app2.begin(), app2.end());
  front.insert(front.end(), app13.begin(), app13.end());
  if (front.empty()) return new_segments;
  std::erase_if(new_segments, [](const JpegSegment& s) {
    return is_exif(s) || is_xmp(s) || s.marker == 0xE2 || s.marker == 0xED;
  });
  new_segments.insert(new_segments.begin(), front.begin(), front.end());
  return new_segments;
}

namespace {

// The ICC profile as APP2 segments, split the standard way.
std::vector<JpegSegment> icc_segments(std::span<const uint8_t> icc) {
  JpegMarkerSegments holder;
  set_jpeg_icc(holder, icc, 0);
  std::vector<JpegSegment> out;
  for (const auto& s : holder.segments) out.push_back(JpegSegment{s.marker, std::string(s.content.begin(), s.content.end()), ""});
  return out;
}

bool is_icc_app2(const JpegSegment& s) { return s.marker == 0xE2 && s.payload.starts_with(std::string_view("ICC_PROFILE\0", 12)); }

// The old file's segments with its ICC profile replaced by the one the new
// pixels are in, when they are no longer the file's own (a CMYK photo
// converted into sRGB, a grey profile over pixels now stored as RGB); other
// APP2 segments stay.
std::vector<JpegSegment> with_written_profile(std::vector<JpegSegment> old, const ExportSource& source,
                                              const std::optional<IccBytes>& after) {
  if (!source.converted && source.profile == after) return old;
  const auto first = std::find_if(old.begin(), old.end(), is_icc_app2);
  const size_t at = first == old.end() ? old.size() : size_t(first - old.begin());
  std::erase_if(old, is_icc_app2);
  if (after) {
    auto pieces = icc_segments(*after);
    old.insert(old.begin() + ptrdiff_t(std::min(at, old.size())), pieces.begin(), pieces.end());
  }
  return old;
}

// The carried EXIF told about the old picture: its sizes become the new
// ones and its thumbnail a picture of the new pixels. A block that does not
// read as EXIF keeps its old sizes, as the merge keeps such blocks.
void describe_new_pixels(std::vector<JpegSegment>& segments, const codecs::Image& pixels) {
  std::optional<std::vector<uint8_t>> made;
  const auto thumbnail = [&] {
    if (!made) made = exif_thumbnail_jpeg(pixels);
    return *made;
  };
  for (JpegSegment& s : segments) {
    if (!is_exif(s)) continue;
    std::vector<uint8_t> payload(s.payload.begin(), s.payload.end());
    if (!rewrite_exif_sizes(payload, pixels.width, pixels.height)) continue;
    replace_exif_thumbnail(payload, thumbnail);
    s.payload.assign(payload.begin(), payload.end());
  }
}

// Grey pixels stay grey where the format stores them so: PNG, and a JPEG of
// 8-bit grey without alpha.
bool stores_grey(ExportFormat format, const codecs::Image& image) {
  if (format == ExportFormat::png) return true;
  return format == ExportFormat::jpeg && image.channels == 1 && image.bit_depth == 8;
}

}  // namespace

Status overwrite_image_task(const fs::path& photo, const Sidecar& sidecar) {
  auto format = overwrite_format(photo);
  if (!format) return fail(format.error());
  // The old metadata is read before anything is encoded: a photo whose
  // segments cannot be read is refused rather than stripped of its EXIF.
  std::vector<JpegSegment> old_segments;
  if (*format == ExportFormat::jpeg) {
    auto old = read_jpeg_segments(photo);
    if (!old) return fail(std::string(T::kMetadataMerge) + old.error());
    old_segments = std::move(*old);
  }
  // The photo's own pixels, and the profile it embeds: what the file had is
  // what it keeps.
  auto source = load_export_source(photo, ProfileRule::embedded);
  if (!source) return fail(source.error());
  codecs::Image rendered = render_edits(std::move(source->image), normalize_sidecar(sidecar), std::nullopt);
  const bool grey = stores_grey(*format, rendered);
  auto written = fit_profile(std::move(rendered), source->profile, grey);
  if (!written) return fail(written.error());
  Result<std::vector<uint8_t>> encoded = fail(std::string());
  if (*format != ExportFormat::jpeg && written->profile)
    encoded = encode_with_profile(written->image, *format, *written->profile);
  else
    encoded = encode_image(written->image, *format, 100);
  if (!encoded) return fail(encoded.error());
  std::string bytes(reinterpret_cast<const char*>(encoded->data()), encoded->size());
  if (*format == ExportFormat::jpeg) {
    auto fresh = split_jpeg_segments(bytes);
    if (!fresh) return fail(std::string(T::kMetadataMerge) + fresh.error());
    auto carried = with_written_profile(std::move(old_segments), *source, written->profile);
    auto merged = merge_jpeg_metadata(carried, std::move(*fresh), MetadataMergeOptions{});
    describe_new_pixels(merged, written->image);
    auto joined = join_jpeg_segments(merged);
    if (!joined) return fail(std::string(T::kMetadataMerge) + joined.error());
    bytes = std::move(*joined);
  }
  const std::string temp_extension = "__lcout." + lowercase_extension(photo);
  AtomicWriteOptions write;
  write.temp_extension = temp_extension;
  return write_file_atomic(photo, bytes, write);
}

}  // namespace tarvilo
