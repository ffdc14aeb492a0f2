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

// The largest head (the segments ahead of the image data) read_jpeg_head
// reads, and the largest file whose head it rewrites: a camera's metadata
// runs to a few megabytes, its photos to a few hundred.
inline constexpr uint64_t kMaxJpegHeadBytes = uint64_t{64} << 20;
inline constexpr uint64_t kMaxRewrittenJpegBytes = uint64_t{1} << 30;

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

// The segments ahead of the image data of an open file, read from its start
// only as far as they go. The last one (the first start-of-scan, or an
// end-of-image met before any) comes without its entropy-coded data, which
// is everything in the file from `data_offset` on. Errors as
// split_jpeg_segments, and kJpegTooLarge for a head past kMaxJpegHeadBytes.
struct JpegHead {
  std::vector<JpegSegment> segments;
  uint64_t data_offset = 0;
};
Result<JpegHead> read_jpeg_head(int fd);

// Writes the segments as the file's new contents: a unique temporary created
// exclusively in the same folder, the file's permission bits, the given
// modification time (nanoseconds kept), flushed, then renamed over the file.
// The original is untouched on any failure.
Status replace_file_keeping_mtime(const std::filesystem::path& path, const std::vector<JpegSegment>& segments,
                                  std::optional<struct timespec> mtime);

// The same for a file whose head alone was read (read_jpeg_head): the new
// head, then the bytes of `source_fd` (the file as it was opened) from
// `data_offset` to its end, streamed, never held in memory.
Status replace_jpeg_head_keeping_mtime(const std::filesystem::path& path, const std::vector<JpegSegment>& head,
                                       int source_fd, uint64_t data_offset, std::optional<struct timespec> mtime);

}  // namespace tarvilo
