#include "records/jpeg_segments.h"

#include <unistd.h>

#include <algorithm>

#include "core/atomic_file.h"
#include "core/fd_io.h"
#include "core/file_copy.h"
#include "core/os_error.h"
#include "records/texts.h"

namespace tarvilo {

namespace fs = std::filesystem;

namespace {
constexpr uint8_t kSoi = 0xD8;
constexpr uint8_t kEoi = 0xD9;
constexpr uint8_t kSos = 0xDA;

// The segments up to the first start-of-scan, or an end-of-image met before
// any; the last one's entropy-coded data is left out, and where it begins
// answered.
struct Head {
  std::vector<JpegSegment> segments;
  size_t data_offset = 0;
};
Result<Head> split_head(std::string_view b) {
  auto byte = [&](size_t k) { return static_cast<uint8_t>(b[k]); };
  if (b.size() < 2 || byte(0) != 0xFF || byte(1) != kSoi) return fail(std::string(texts::kJpegSignature));
  Head out;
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
      // No scan at all: the end marker carries what follows it, so that
      // writing the list back loses nothing.
      out.segments.push_back(std::move(seg));
      out.data_offset = i;
      return out;
    }
    if (marker_has_length(marker)) {
      if (i + 2 > b.size()) return fail(std::string(texts::kJpegTruncated));
      size_t len = (static_cast<size_t>(byte(i)) << 8) | byte(i + 1);
      if (len < 2 || i + len > b.size()) return fail(std::string(texts::kJpegTruncated));
      seg.payload.assign(b.substr(i + 2, len - 2));
      i += len;
    }
    out.segments.push_back(std::move(seg));
    if (marker == kSos) {
      out.data_offset = i;
      return out;
    }
  }
}

}  // namespace

bool marker_has_length(uint8_t m) { return !((m >= 0xD0 && m <= 0xD9) || m == 0x01); }

Result<std::vector<JpegSegment>> split_jpeg_segments(std::string_view b) {
  auto head = split_head(b);
  if (!head) return fail(head.error());
  head->segments.back().entropy.assign(b.substr(head->data_offset));
  return std::move(head->segments);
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

Result<JpegHead> read_jpeg_head(int fd) {
  // Metadata segments are at most 64 KiB each and few; a head that runs
  // further is read in growing steps, up to a bound.
  std::string bytes;
  size_t got = 0;
  for (size_t want = size_t{256} << 10;; want = std::min<size_t>(want * 4, kMaxJpegHeadBytes)) {
    bytes.resize(want);
    auto n = read_full(fd, bytes.data() + got, want - got, static_cast<off_t>(got));
    if (!n) return fail(n.error());
    got += *n;
    auto head = split_head(std::string_view(bytes).substr(0, got));
    if (head) return JpegHead{std::move(head->segments), head->data_offset};
    if (got < want || head.error() != texts::kJpegTruncated) return fail(head.error());
    if (want >= kMaxJpegHeadBytes) return fail(std::string(texts::kJpegTooLarge));
  }
}

Status replace_file_keeping_mtime(const fs::path& path, const std::vector<JpegSegment>& segments,
                                  std::optional<struct timespec> mtime) {
  auto bytes = join_jpeg_segments(segments);
  if (!bytes) return fail(bytes.error());
  AtomicWriteOptions opts{.flush = true, .mtime = mtime, .temp_extension = kJpegTempExtension, .remove_stale = true};
  return write_file_atomic(path, *bytes, opts);
}

Status replace_jpeg_head_keeping_mtime(const fs::path& path, const std::vector<JpegSegment>& head, int source_fd,
                                       uint64_t data_offset, std::optional<struct timespec> mtime) {
  auto bytes = join_jpeg_segments(head);
  if (!bytes) return fail(bytes.error());
  AtomicWriteOptions opts{.flush = true, .mtime = mtime, .temp_extension = kJpegTempExtension, .remove_stale = true};
  return write_file_atomic_with(
      path,
      [&](int out) -> Status {
        TRY_STATUS(write_all(out, *bytes));
        if (int err = copy_to_end(source_fd, data_offset, out)) return fail(os_error_text(err));
        return ok();
      },
      opts);
}

}  // namespace tarvilo
