/*
 * Splits a JPEG into header segments plus an untouched tail, and joins such a split back into
 * bytes. The parser walks marker by marker from the start-of-image bytes and stops at the first
 * scan or end-of-image marker, so compressed data is never interpreted. The query functions work
 * on the segment list alone. The serializer recomputes each length from the content, so callers
 * may resize, add or drop segments between the two calls.
 */
#include "imaging/jpeg_segments.h"

#include <algorithm>
#include <cstring>

namespace tarvilo {

namespace {

// TEM and RST0 to RST7 have no length field; reading one would take the next marker's bytes for a
// length.
bool is_standalone(uint8_t m) { return m == 0x01 || (m >= 0xD0 && m <= 0xD7); }

}  // namespace

// C4 (Huffman tables), C8 (reserved) and CC (arithmetic conditioning) share the range but are not
// frame headers.
bool is_sof_marker(uint8_t m) { return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC; }

Result<JpegMarkerSegments> parse_jpeg_segments(std::span<const uint8_t> b, bool copy_tail) {
  if (b.size() < 2 || b[0] != 0xFF || b[1] != 0xD8) return fail("invalid JPEG: missing start-of-image marker");
  JpegMarkerSegments out;
  size_t p = 2;
  while (true) {
    if (p >= b.size()) return fail("invalid JPEG: the data ends before the first scan");
    if (b[p] != 0xFF) return fail("invalid JPEG: a segment does not start with a marker");
    // Any number of FF fill bytes may precede a marker.
    while (p + 1 < b.size() && b[p + 1] == 0xFF) ++p;
    if (p + 1 >= b.size()) return fail("invalid JPEG: the data ends inside a marker");
    const uint8_t m = b[p + 1];
    // End-of-image also ends the walk, so a file without a scan parses with a tail that starts at
    // D9.
    if (m == 0xDA || m == 0xD9) {
      out.tail_offset = p;
      if (copy_tail) out.tail.assign(b.begin() + p, b.end());
      return out;
    }
    if (is_standalone(m)) {
      out.segments.push_back({m, {}});
      p += 2;
      continue;
    }
    if (p + 4 > b.size()) return fail("invalid JPEG: the data ends inside a segment length");
    // The length counts its own two bytes: 00 10 gives n = 16, hence 14 content bytes and a step
    // of 18 from the marker.
    const size_t n = (size_t(b[p + 2]) << 8) | b[p + 3];
    if (n < 2 || p + 2 + n > b.size()) return fail("invalid JPEG: a segment runs past the end of the data");
    out.segments.push_back({m, std::vector<uint8_t>(b.begin() + p + 4, b.begin() + p + 2 + n)});
    p += 2 + n;
  }
}

Result<std::vector<uint8_t>> serialize_jpeg(const JpegMarkerSegments& jpeg) {
  std::vector<uint8_t> out{0xFF, 0xD8};
  size_t total = 2 + jpeg.tail.size();
  for (const auto& s : jpeg.segments) total += 4 + s.content.size();
  out.reserve(total);
  for (const auto& s : jpeg.segments) {
    out.push_back(0xFF);
    out.push_back(s.marker);
    if (is_standalone(s.marker)) continue;
    if (s.content.size() + 2 > 0xFFFF) return fail("JPEG segment too large: its contents exceed 65533 bytes");
    const size_t n = s.content.size() + 2;
    out.push_back(uint8_t(n >> 8));
    out.push_back(uint8_t(n & 0xFF));
    out.insert(out.end(), s.content.begin(), s.content.end());
  }
  out.insert(out.end(), jpeg.tail.begin(), jpeg.tail.end());
  return out;
}

bool has_four_components(const JpegMarkerSegments& jpeg) {
  return std::any_of(jpeg.segments.begin(), jpeg.segments.end(), [](const JpegMarkerSegment& s) {
    // Byte 5 follows one byte of precision and two each of height and width.
    return is_sof_marker(s.marker) && s.content.size() >= 6 && s.content[5] == 4;
  });
}

std::optional<std::vector<uint8_t>> jpeg_icc_profile(const JpegMarkerSegments& jpeg) {
  static constexpr char kSig[] = "ICC_PROFILE";  // 12 bytes with its NUL
  std::vector<uint8_t> profile;
  bool found = false;
  for (const auto& s : jpeg.segments) {
    // After the 12 signature bytes come the chunk's number and the chunk count, which are not
    // profile data.
    if (s.marker != 0xE2 || s.content.size() < 14 || std::memcmp(s.content.data(), kSig, 12) != 0) continue;
    profile.insert(profile.end(), s.content.begin() + 14, s.content.end());
    found = true;
  }
  if (!found) return std::nullopt;
  return profile;
}

std::optional<size_t> find_exif_segment(const JpegMarkerSegments& jpeg) {
  for (size_t i = 0; i < jpeg.segments.size(); ++i) {
    const auto& s = jpeg.segments[i];
    if (s.marker == 0xE1 && s.content.size() >= 6 && std::memcmp(s.content.data(), kExifSignature, 6) == 0) return i;
  }
  return std::nullopt;
}

}  // namespace tarvilo
