/*
 * Turns interleaved RGB samples into a complete PNG file held in memory. Rows are filtered and
 * deflated in independent bands run in parallel, each task writing only its own slot. The results
 * are then walked in picture order to merge the checksums and lay down the chunks. An unusable
 * view or a failed band gives an error instead of a partial file.
 */
#include "imaging/render_png.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "core/parallel.h"

namespace tarvilo {

namespace {

// The last band takes the remainder: 130 rows make bands of 64, 64 and 2.
constexpr uint32_t kRowsPerBand = 64;

void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
}

void chunk(std::vector<uint8_t>& out, const char* type, const uint8_t* data, size_t size) {
  put32(out, uint32_t(size));
  // Taken after the length field, because a PNG chunk's CRC covers the type and the data but not
  // the length.
  const size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  if (size) out.insert(out.end(), data, data + size);
  const uLong crc = crc32(0, out.data() + start, uInt(out.size() - start));
  put32(out, uint32_t(crc));
}

// One row as PNG stores it: filter type 1 (Sub), samples big-endian.
void filter_row(const RgbView& img, uint32_t y, uint8_t* out) {
  const size_t n = img.row_bytes();
  const size_t bpp = 3 * size_t(img.bit_depth / 8);
  out[0] = 1;
  uint8_t* raw = out + 1;
  const uint8_t* src = img.pixels + size_t(y) * n;
  if (img.bit_depth == 16) {
    for (size_t i = 0; i < size_t(img.width) * 3; ++i) {
      uint16_t v;
      std::memcpy(&v, src + 2 * i, 2);
      raw[2 * i] = uint8_t(v >> 8);
      raw[2 * i + 1] = uint8_t(v);
    }
  } else {
    std::memcpy(raw, src, n);
  }
  // Runs from right to left because it works in place: each byte must subtract its left
  // neighbour's unfiltered value. Reds 10, 12, 15 become 10, 2, 3, and differences wrap modulo
  // 256. The first pixel has no neighbour and stays as it is.
  for (size_t i = n; i-- > bpp;) raw[i] = uint8_t(raw[i] - raw[i - bpp]);
}

struct Band {
  std::vector<uint8_t> deflated;
  uLong adler = 1;
  size_t raw_size = 0;
  bool ok = false;
};

void compress_band(const RgbView& img, uint32_t y0, uint32_t y1, bool last, Band& band) {
  const size_t row = img.row_bytes() + 1;
  std::vector<uint8_t> raw(row * (y1 - y0));
  for (uint32_t y = y0; y < y1; ++y) filter_row(img, y, raw.data() + row * (y - y0));
  band.raw_size = raw.size();
  band.adler = adler32(1, raw.data(), uInt(raw.size()));
  z_stream z{};
  // Negative window bits give raw deflate without zlib header or checksum, so the bands can be
  // joined end to end.
  if (deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_RLE) != Z_OK) return;
  band.deflated.resize(deflateBound(&z, uLong(raw.size())) + 16);
  z.next_in = raw.data();
  z.avail_in = uInt(raw.size());
  z.next_out = band.deflated.data();
  z.avail_out = uInt(band.deflated.size());
  const int rc = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
  // Only the last band may end the deflate stream; an earlier end would make readers stop there.
  band.ok = last ? rc == Z_STREAM_END : rc == Z_OK && z.avail_in == 0;
  band.deflated.resize(z.total_out);
  deflateEnd(&z);
}

}  // namespace

Result<std::vector<uint8_t>> encode_render_png(const codecs::Image& image) {
  // The view carries no buffer length, so the size has to be checked here.
  if (image.channels != 3 || image.pixels.size() != image.row_bytes() * image.height)
    return fail("PNGに書き出せない画像形式です");
  return encode_render_png(RgbView{image.pixels.data(), image.width, image.height, image.bit_depth});
}

Result<std::vector<uint8_t>> encode_render_png(const RgbView& img) {
  if ((img.bit_depth != 8 && img.bit_depth != 16) || img.width == 0 || img.height == 0 || !img.pixels)
    return fail("PNGに書き出せない画像形式です");
  const uint32_t bands = (img.height + kRowsPerBand - 1) / kRowsPerBand;
  std::vector<Band> parts(bands);
  parallel_for_index(bands, [&](size_t i) {
    const uint32_t y0 = uint32_t(i) * kRowsPerBand;
    compress_band(img, y0, std::min(img.height, y0 + kRowsPerBand), i + 1 == bands, parts[i]);
  });
  uLong adler = 1;
  for (const Band& b : parts) {
    if (!b.ok) return fail("PNGの圧縮に失敗しました");
    // Combining depends on band order and needs each band's uncompressed length, filter bytes
    // included.
    adler = adler32_combine(adler, b.adler, z_off_t(b.raw_size));
  }
  // Each band becomes one IDAT chunk of the single zlib stream: the first
  // carries the zlib header, the last the checksum. Chunk checksums are
  // computed in parallel and every byte is copied once.
  const uint8_t zlib_header[2] = {0x78, 0x01};  // deflate, 32K window, fastest
  uint8_t trailer[4];
  for (int i = 0; i < 4; ++i) trailer[i] = uint8_t(adler >> (24 - 8 * i));
  std::vector<uLong> crcs(bands);
  parallel_for_index(bands, [&](size_t i) {
    // The pieces must be fed in exactly the order they are written out below.
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>("IDAT"), 4);
    if (i == 0) crc = crc32(crc, zlib_header, 2);
    crc = crc32(crc, parts[i].deflated.data(), uInt(parts[i].deflated.size()));
    if (i + 1 == bands) crc = crc32(crc, trailer, 4);
    crcs[i] = crc;
  });
  // Signature 8, IHDR 12 + 13, IEND 12; the 6 added later are the zlib header and trailer.
  size_t total = 8 + 25 + 12;
  for (const Band& b : parts) total += 12 + b.deflated.size();
  std::vector<uint8_t> out;
  out.reserve(total + 6);
  const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  out.insert(out.end(), signature, signature + 8);
  std::vector<uint8_t> ihdr;
  put32(ihdr, img.width);
  put32(ihdr, img.height);
  ihdr.insert(ihdr.end(), {uint8_t(img.bit_depth), 2, 0, 0, 0});  // RGB, deflate, adaptive filters, no interlace
  chunk(out, "IHDR", ihdr.data(), ihdr.size());
  for (size_t i = 0; i < bands; ++i) {
    const auto& d = parts[i].deflated;
    // A lone band carries both extras: 1000 deflated bytes give a length of 1006.
    put32(out, uint32_t(d.size() + (i == 0 ? 2 : 0) + (i + 1 == bands ? 4 : 0)));
    out.insert(out.end(), {'I', 'D', 'A', 'T'});
    if (i == 0) out.insert(out.end(), zlib_header, zlib_header + 2);
    out.insert(out.end(), d.begin(), d.end());
    if (i + 1 == bands) out.insert(out.end(), trailer, trailer + 4);
    put32(out, uint32_t(crcs[i]));
  }
  chunk(out, "IEND", nullptr, 0);
  return out;
}

}  // namespace tarvilo
