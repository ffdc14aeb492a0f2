/*
 * Reads and writes the outer structure of PNG and WebP files in memory, leaving pixels undecoded.
 * A PNG is split into chunks that own their bytes and can be joined again with fresh CRCs; in
 * between, an iCCP chunk can be unpacked to its profile or built from one. WebP is only read, by
 * walking its RIFF chunks to the first ICCP. No state is kept between calls.
 */
#include "imaging/containers.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace tarvilo {

namespace {

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr size_t kMaxProfileBytes = size_t{64} << 20;

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint32_t le32(const uint8_t* p) { return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]; }
void put_be32(std::vector<uint8_t>& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
}

}  // namespace

Result<std::vector<PngChunk>> parse_png_chunks(std::span<const uint8_t> b) {
  if (b.size() < 8 || std::memcmp(b.data(), kPngSignature, 8) != 0) return fail("invalid PNG signature");
  std::vector<PngChunk> out;
  size_t p = 8;
  while (p < b.size()) {
    // Twelve bytes are the least a chunk takes: length, type and CRC at four each, with no data.
    if (b.size() - p < 12) return fail("PNG chunk header runs past the end of the data");
    const uint32_t len = be32(b.data() + p);
    // Subtracting from what is left avoids the overflow that adding len to p could cause. With 20
    // bytes left, a len of 8 fits and 9 fails.
    if (len > b.size() - p - 12) return fail("PNG chunk runs past the end of the data");
    PngChunk c;
    std::memcpy(c.type.data(), b.data() + p + 4, 4);
    c.data.assign(b.begin() + ptrdiff_t(p + 8), b.begin() + ptrdiff_t(p + 8 + len));
    uLong crc = crc32(0, b.data() + p + 4, 4);
    // crc32 with a null buffer answers the initial value, so empty data is
    // left out rather than passed as a null pointer.
    if (len > 0) crc = crc32(crc, c.data.data(), uInt(len));
    if (uint32_t(crc) != be32(b.data() + p + 8 + len)) return fail("PNG chunk CRC mismatch in " + c.type_text());
    const bool end = c.type_text() == "IEND";
    out.push_back(std::move(c));
    p += 12 + len;
    // Bytes after IEND are ignored, so they are lost when the chunks are serialized again. Data
    // that ends on a chunk boundary without IEND is accepted.
    if (end) break;
  }
  return out;
}

std::vector<uint8_t> serialize_png_chunks(const std::vector<PngChunk>& chunks) {
  std::vector<uint8_t> out(std::begin(kPngSignature), std::end(kPngSignature));
  for (const auto& c : chunks) {
    put_be32(out, uint32_t(c.data.size()));
    out.insert(out.end(), c.type.begin(), c.type.end());
    out.insert(out.end(), c.data.begin(), c.data.end());
    // The CRC covers type and data but not the length, matching the check in parse_png_chunks.
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(c.type.data()), 4);
    if (!c.data.empty()) crc = crc32(crc, c.data.data(), uInt(c.data.size()));
    put_be32(out, uint32_t(crc));
  }
  return out;
}

std::optional<std::vector<uint8_t>> inflate_capped(std::span<const uint8_t> data, size_t cap) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return std::nullopt;
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = uInt(data.size());
  std::vector<uint8_t> out;
  uint8_t buf[1 << 15];
  int rc = Z_OK;
  // Runs until the stream ends or inflate reports an error. Truncated input stops making progress,
  // which gives Z_BUF_ERROR and so no result.
  while (rc == Z_OK) {
    zs.next_out = buf;
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.insert(out.end(), buf, buf + (sizeof buf - zs.avail_out));
    // A few hundred bytes of zlib data can claim gigabytes: stop at the cap.
    if (out.size() > cap) rc = Z_DATA_ERROR;
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

std::optional<std::vector<uint8_t>> png_iccp_profile(const PngChunk& iccp) {
  const auto& d = iccp.data;
  const auto nul = std::find(d.begin(), d.end(), uint8_t{0});
  // The layout is a name of at most 79 bytes, its NUL, then a method byte that must be 0 for
  // deflate.
  if (nul == d.end() || nul - d.begin() > 79 || nul + 2 > d.end() || *(nul + 1) != 0) return std::nullopt;
  // The zlib data starts two bytes after the name: for "ICC profile", 11 letters long, the NUL is
  // at 11 and the data at 13.
  return inflate_capped(std::span<const uint8_t>(d).subspan(size_t(nul - d.begin()) + 2), kMaxProfileBytes);
}

PngChunk make_iccp_chunk(std::span<const uint8_t> profile) {
  PngChunk c;
  std::memcpy(c.type.data(), "iCCP", 4);
  static constexpr char kName[] = "ICC profile";
  c.data.assign(kName, kName + sizeof kName);  // name and its NUL
  c.data.push_back(0);                         // deflate
  // Goes in as the room available and comes back from compress2 as the bytes used, hence the
  // shorter insert below.
  uLongf size = compressBound(uLong(profile.size()));
  std::vector<uint8_t> z(size);
  if (compress2(z.data(), &size, profile.data(), uLong(profile.size()), Z_DEFAULT_COMPRESSION) == Z_OK)
    c.data.insert(c.data.end(), z.begin(), z.begin() + ptrdiff_t(size));
  return c;
}

Result<std::optional<std::vector<uint8_t>>> webp_icc_profile(std::span<const uint8_t> b) {
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WEBP", 4) != 0)
    return fail("invalid WebP container: missing RIFF/WEBP header");
  // The RIFF size leaves out its own first 8 bytes. A field of 100 in a 150-byte buffer ends the
  // walk at 108; a field larger than the buffer is cut to the buffer.
  const size_t riff_end = std::min<size_t>(b.size(), size_t(le32(b.data() + 4)) + 8);
  size_t p = 12;
  while (p + 8 <= riff_end) {
    const uint32_t len = le32(b.data() + p + 4);
    if (len > riff_end - p - 8) return fail("invalid WebP container: a chunk runs past the end of the data");
    if (std::memcmp(b.data() + p, "ICCP", 4) == 0)
      return std::optional<std::vector<uint8_t>>(std::vector<uint8_t>(b.begin() + ptrdiff_t(p + 8), b.begin() + ptrdiff_t(p + 8 + len)));
    // Chunks are padded to an even length that len does not count: a len of 5 advances 8 + 5 + 1 =
    // 14 bytes.
    p += 8 + len + (len & 1);
  }
  // A sound container without a profile is a success holding an empty optional, distinct from the
  // failures above.
  return std::optional<std::vector<uint8_t>>{};
}

}  // namespace tarvilo
