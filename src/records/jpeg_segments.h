// JPEG files as a list of marker segments, for editing metadata without
// touching the image data: everything from the first start-of-scan on is
// carried as that segment's entropy-coded data and written back unchanged.
#pragma once
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace tarvilo {

// The extension of a rewritten JPEG's temporary.
inline constexpr std::string_view kJpegTempExtension = "lctmp";

struct JpegSegment {
  uint8_t marker = 0;    // the byte after 0xFF (0xE1 for APP1)
  std::string payload;   // without marker and length bytes
  std::string entropy;   // start-of-scan: the rest of the file; else empty
};

// True for markers written without a length (RSTn, TEM, SOI, EOI).
bool marker_has_length(uint8_t marker);

// Splits a whole file's bytes. Errors: kJpegSignature without a leading
// start-of-image, kJpegTruncated when a segment runs past the end or the file
// ends before a start-of-scan or end-of-image. A file cut short inside its
// image data reads without error.
Result<std::vector<JpegSegment>> split_jpeg_segments(std::string_view bytes);

// Start-of-image, then each segment as read. No end-of-image is added: it
// travels inside the scan's entropy-coded data. Fails for a payload that a
// 16-bit length cannot describe.
Result<std::string> join_jpeg_segments(const std::vector<JpegSegment>& segments);

// Reads the file and splits it.
Result<std::vector<JpegSegment>> read_jpeg_segments(const std::filesystem::path& path);

// The segments ahead of the image data, read from the start of the file only
// as far as needed; `whole` when the file was read to its end (the list then
// is the whole file's, as read_jpeg_segments gives it).
struct JpegHead {
  std::vector<JpegSegment> segments;
  bool whole = false;
};
Result<JpegHead> read_jpeg_head(const std::filesystem::path& path);

// Writes the segments as the file's new contents: a unique temporary created
// exclusively in the same folder, the file's permission bits, the given
// modification time (nanoseconds kept), flushed, then renamed over the file.
// The original is untouched on any failure.
Status replace_file_keeping_mtime(const std::filesystem::path& path, const std::vector<JpegSegment>& segments,
                                  std::optional<struct timespec> mtime);

}  // namespace tarvilo
