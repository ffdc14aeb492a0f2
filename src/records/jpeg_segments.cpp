#include "records/jpeg_segments.h"

#include <unistd.h>

#include "core/atomic_file.h"
#include "core/fd_io.h"
#include "records/texts.h"

namespace tarvilo {

namespace fs = std::filesystem;

namespace {
constexpr uint8_t kSoi = 0xD8;
constexpr uint8_t kEoi = 0xD9;
constexpr uint8_t kSos = 0xDA;
}  // namespace

bool marker_has_length(uint8_t m) { return !((m >= 0xD0 && m <= 0xD9) || m == 0x01); }

Result<std::vector<JpegSegment>> split_jpeg_segments(std::string_view b) {
  auto byte = [&](size_t k) { return static_cast<uint8_t>(b[k]); };
  if (b.size() < 2 || byte(0) != 0xFF || byte(1) != kSoi) return fail(std::string(texts::kJpegSignature));
  std::vector<JpegSegment> out;
  size_t i = 2;
  for (;;) {
    // Skip whatever lies between segments up to the next marker, fill bytes
    // included; a stuffed 0xFF00 is not a marker.
    while (i < b.size() && byte(i) != 0xFF) ++i;
    while (i < b.size() && byte(i) == 0xFF) ++i;
    if (i >= b.size()) return fail(std::string(texts::kJpegTruncated));
    uint8_t marker = byte(i++);
    if (marker == 0x00) continue;
    JpegSegment seg;
    seg.marker = marker;
    if (marker == kEoi) {
      // No scan at all: keep the end marker and what follows it so that
      // writing the list back loses nothing.
      seg.entropy.assign(b.substr(i));
      out.push_back(std::move(seg));
      return out;
    }
    if (marker_has_length(marker)) {
      if (i + 2 > b.size()) return fail(std::string(texts::kJpegTruncated));
      size_t len = (static_cast<size_t>(byte(i)) << 8) | byte(i + 1);
      if (len < 2 || i + len > b.size()) return fail(std::string(texts::kJpegTruncated));
      seg.payload.assign(b.substr(i + 2, len - 2));
      i += len;
    }
    if (marker == kSos) {
      seg.entropy.assign(b.substr(i));
      out.push_back(std::move(seg));
      return out;
    }
    out.push_back(std::move(seg));
  }
}

Result<std::string> join_jpeg_segments(const std::vector<JpegSegment>& segments) {
  size_t total = 2;
  for (const auto& s : segments) total += 4 + s.payload.size() + s.entropy.size();
  std::string out;
  out.reserve(total);
  out += '\xFF';
  out += static_cast<char>(kSoi);
  for (const auto& s : segments) {
    out += '\xFF';
    out += static_cast<char>(s.marker);
    if (marker_has_length(s.marker)) {
      if (s.payload.size() > 65533) return fail(std::string(texts::kJpegSegmentTooLarge));
      size_t len = s.payload.size() + 2;
      out += static_cast<char>(len >> 8);
      out += static_cast<char>(len & 0xFF);
    }
    out += s.payload;
    out += s.entropy;
  }
  return out;
}

Result<std::vector<JpegSegment>> read_jpeg_segments(const fs::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return fail(bytes.error());
  return split_jpeg_segments(*bytes);
}

Result<JpegHead> read_jpeg_head(const fs::path& path) {
  auto opened = open_regular_file(path);
  if (!opened) return fail(opened.error());
  const int fd = opened->fd;
  // Metadata segments are at most 64 KiB each and few; a header that runs
  // further is read in growing steps.
  std::string bytes;
  size_t got = 0;
  for (size_t want = size_t{256} << 10;; want *= 4) {
    bytes.resize(want);
    auto n = read_full(fd, bytes.data() + got, want - got);
    if (!n) {
      ::close(fd);
      return fail(n.error());
    }
    got += *n;
    bool at_end = got < want;
    auto segments = split_jpeg_segments(std::string_view(bytes).substr(0, got));
    if (segments || at_end || segments.error() != texts::kJpegTruncated) {
      ::close(fd);
      if (!segments) return fail(segments.error());
      return JpegHead{std::move(*segments), at_end};
    }
  }
}

Status replace_file_keeping_mtime(const fs::path& path, const std::vector<JpegSegment>& segments,
                                  std::optional<struct timespec> mtime) {
  auto bytes = join_jpeg_segments(segments);
  if (!bytes) return fail(bytes.error());
  AtomicWriteOptions opts{.flush = true, .mtime = mtime, .temp_extension = kJpegTempExtension, .remove_stale = true};
  return write_file_atomic(path, *bytes, opts);
}

}  // namespace tarvilo
