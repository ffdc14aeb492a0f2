// A JPEG split into its marker segments up to the first scan, so metadata
// segments can be read, replaced or added without touching the compressed
// picture, which is kept as one opaque tail and written back byte for byte.
//
// The rating mirror has its own splitter (records/jpeg_segments.h) for the
// photographer's files: it steps over stray bytes between segments, keeps a
// file that has no scan, and words its errors for the mirror. This one takes
// only a clean run of segments and names the fault otherwise, which the
// preview and thumbnail errors pass on. Both are linked into the program,
// so the record types here carry names of their own.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"

namespace tarvilo {

struct JpegMarkerSegment {
  uint8_t marker = 0;            // the byte after FF
  std::vector<uint8_t> content;  // without the two length bytes
};

struct JpegMarkerSegments {
  std::vector<JpegMarkerSegment> segments;  // between SOI and the first SOS (exclusive)
  std::vector<uint8_t> tail;                // from the first SOS marker to the end
  size_t tail_offset = 0;                   // where the tail begins in the parsed bytes
};

// Fails with a text naming the fault when the bytes are not a JPEG or a
// segment runs past the end. Without `copy_tail` the tail stays empty (its
// place is tail_offset): for callers that write the picture data from the
// bytes they already hold.
Result<JpegMarkerSegments> parse_jpeg_segments(std::span<const uint8_t> bytes, bool copy_tail = true);
// SOI, every segment with its length, then the tail.
Result<std::vector<uint8_t>> serialize_jpeg(const JpegMarkerSegments& jpeg);

// Start-of-frame markers (C0-C3, C5-C7, C9-CB, CD-CF).
bool is_sof_marker(uint8_t marker);
// True when a frame header declares 4 components (CMYK or YCCK).
bool has_four_components(const JpegMarkerSegments& jpeg);
// The ICC profile of the APP2 "ICC_PROFILE" segments, joined in file order.
std::optional<std::vector<uint8_t>> jpeg_icc_profile(const JpegMarkerSegments& jpeg);

// The APP1 EXIF signature "Exif\0\0".
inline constexpr uint8_t kExifSignature[6] = {'E', 'x', 'i', 'f', 0, 0};
// Index of the first APP1 segment whose content starts with the signature.
std::optional<size_t> find_exif_segment(const JpegMarkerSegments& jpeg);

}  // namespace tarvilo
