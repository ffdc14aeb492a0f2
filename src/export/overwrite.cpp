#include "export/overwrite.h"

#include <cstring>

#include "core/atomic_file.h"
#include "core/paths.h"
#include "core/raw_kinds.h"
#include "export/jpeg_export.h"
#include "export/pipeline.h"
#include "export/texts.h"
#include "export/writers.h"
#include "imaging/codecs/codecs.h"
#include "imaging/raw.h"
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
  PreviewOptions options;
  options.limits = kFixedPreviewLimits;
  auto source = raw_preview(photo, options);
  if (!source) return fail(source.error());
  auto decoded = codecs::decode_file(*source);
  if (!decoded) return fail(decoded.error());
  codecs::Image upright = upright_for_photo(std::move(*decoded), photo);
  upright.icc.clear();
  const codecs::Image rendered = render_edits(std::move(upright), normalize_sidecar(sidecar), std::nullopt);
  auto encoded = encode_image(rendered, *format, 100);
  if (!encoded) return fail(encoded.error());
  std::string bytes(reinterpret_cast<const char*>(encoded->data()), encoded->size());
  if (*format == ExportFormat::jpeg) {
    auto fresh = split_jpeg_segments(bytes);
    if (!fresh) return fail(std::string(T::kMetadataMerge) + fresh.error());
    auto joined = join_jpeg_segments(merge_jpeg_metadata(old_segments, std::move(*fresh), MetadataMergeOptions{}));
    if (!joined) return fail(std::string(T::kMetadataMerge) + joined.error());
    bytes = std::move(*joined);
  }
  const std::string temp_extension = "__lcout." + lowercase_extension(photo);
  AtomicWriteOptions write;
  write.temp_extension = temp_extension;
  return write_file_atomic(photo, bytes, write);
}

}  // namespace tarvilo
