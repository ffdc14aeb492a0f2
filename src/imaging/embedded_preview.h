// The JPEG previews a camera embeds in its RAW files: finding the largest
// usable one, the first image of a DNG, and the orientation that the preview
// has to carry because the RAW file, not the JPEG, states it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/result.h"

namespace tarvilo {

class LazyFile;

// One complete embedded JPEG: its bytes are file[offset, offset + length).
// `measure` is the larger of the largest width and height of its frame headers.
struct JpegCandidate {
  size_t offset = 0;
  size_t length = 0;
  uint32_t measure = 0;
};

// The largest complete baseline/extended/progressive 8-bit JPEG found from
// `start` on (the earliest of equal ones). Work is linear in the file size up
// to a logarithmic factor, also for crafted runs of markers.
std::optional<JpegCandidate> scan_embedded_jpegs(std::span<const uint8_t> file, size_t start);

// Every position k with the bytes FF D8 FF at k, in order: the only places a
// candidate can start. Collected chunk by chunk while a file is read, so the
// scan need not pass over the whole file once more.
class SoiPositions {
 public:
  // Takes the bytes read so far (a prefix of the file that only grows).
  void feed(std::span<const uint8_t> so_far);
  // Takes the next chunk of the file, which starts at `offset` (chunks in
  // order, without gaps).
  void feed_chunk(std::span<const uint8_t> chunk, size_t offset);
  const std::vector<size_t>& positions() const { return positions_; }

 private:
  size_t next_ = 0;  // first position not yet examined (feed)
  std::vector<uint8_t> carry_;  // the last two bytes so far (feed_chunk)
  std::vector<size_t> positions_;
};
// Follows, while a file streams by, the marker structure of each JPEG that
// may start in it (segments skipped by their lengths, entropy-coded data to
// its next marker), and tells which chunks a later walk of the candidates
// will read. A caller that keeps those chunks as they pass need not read the
// chosen JPEG from the file a second time. Only a hint: a chunk it misses is
// read again when a walk needs it.
class JpegStretches {
 public:
  // The next chunk, which starts at `offset` (in order, without gaps), with
  // the starts found so far (SoiPositions fed this chunk already). True when
  // the chunk holds bytes of a possible JPEG.
  bool feed_chunk(std::span<const uint8_t> chunk, size_t offset, const std::vector<size_t>& soi_positions);

 private:
  enum class State : uint8_t { idle, marker_ff, marker_code, length_hi, length_lo, skip, entropy, entropy_ff };
  void take_marker(uint8_t code);
  State state_ = State::idle;
  bool after_sos_ = false;   // the segment being skipped is a scan header
  uint32_t length_ = 0;      // segment length being read
  uint64_t remaining_ = 0;   // bytes left to skip
  size_t next_soi_ = 0;      // index of the first start not yet followed
};

// The same scan, with the starts already known (from SoiPositions fed the
// whole file).
std::optional<JpegCandidate> scan_embedded_jpegs(std::span<const uint8_t> file, size_t start,
                                                 const std::vector<size_t>& soi_positions);
// The same scan over a file streamed once for its starts: only the bytes the
// walks need are loaded, and the winner's bytes are loaded when it answers.
std::optional<JpegCandidate> scan_embedded_jpegs(LazyFile& file, size_t start, const std::vector<size_t>& soi_positions);

// A DNG whose first directory is an 8-bit RGB image of at most 2048 x 2048
// pixels with SubIFDs: that image re-encoded as a JPEG of quality 90.
std::optional<std::vector<uint8_t>> dng_first_image_preview(std::span<const uint8_t> file);

// The primary image's Orientation of a TIFF-structured RAW file, 1 when the
// file is not TIFF-structured or states none. Values outside 1..8 are passed
// on (they mean "leave as is").
uint32_t read_raw_orientation(std::span<const uint8_t> file);
// The LazyFile form loads the first kRawHeadBytes, where TIFF-based RAW
// files keep IFD0, then the first mebibyte, and the whole file only when
// those do not suffice.
inline constexpr size_t kRawHeadBytes = size_t{128} << 10;
uint32_t read_raw_orientation(LazyFile& file);

// The JPEG with `orientation` recorded in its EXIF block, unless the JPEG
// already states an orientation of its own or `orientation` is not 2..8 (then
// its segments unchanged). Pixels are never touched.
Result<std::vector<uint8_t>> embed_orientation(std::span<const uint8_t> jpeg, uint32_t orientation);
// The same JPEG in two parts, so a writer need not copy the picture data:
// the new bytes before the first scan, then jpeg[rest_offset, end) unchanged.
struct OrientedJpeg {
  std::vector<uint8_t> head;
  size_t rest_offset = 0;
};
Result<OrientedJpeg> embed_orientation_parts(std::span<const uint8_t> jpeg, uint32_t orientation);

}  // namespace tarvilo
