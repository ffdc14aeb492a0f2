// Overwriting a JPEG, PNG or WebP photo with its edits: rendered from its
// pixels, encoded in its own format, the JPEG's EXIF and ICC carried over,
// and moved over the photo with one rename.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "core/result.h"
#include "export/options.h"
#include "records/jpeg_segments.h"
#include "records/sidecar.h"

namespace tarvilo {

// The photo's format from its extension, or the refusal text.
Result<ExportFormat> overwrite_format(const std::filesystem::path& photo);

struct MetadataMergeOptions {
  bool strip_exif = false;
  bool strip_xmp_iptc = true;
  bool strip_app2 = false;
  bool reset_orientation = true;
};

// The EXIF segments of the old file, each with the Orientation of IFD0 set
// to 1 when asked (a copy that does not read as TIFF is carried unchanged).
std::vector<JpegSegment> source_exif_segments(const std::vector<JpegSegment>& old_segments,
                                              const MetadataMergeOptions& options);

// The new JPEG's segments with the old file's metadata in front: EXIF, XMP,
// APP2, APP13 (each group in file order).
std::vector<JpegSegment> merge_jpeg_metadata(const std::vector<JpegSegment>& old_segments,
                                             std::vector<JpegSegment> new_segments,
                                             const MetadataMergeOptions& options);

Status overwrite_image_task(const std::filesystem::path& photo, const Sidecar& sidecar);

}  // namespace tarvilo
