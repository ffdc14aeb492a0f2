/*
 * Turns an image into a file on disk or into encoded bytes. TIFF is written here directly: rows
 * are converted one at a time and streamed to a temporary file, the directory goes after the
 * pixels, and a rename puts the result in place. PNG, WebP and JPEG are encoded whole in memory
 * first, and write_image_file then hands the bytes to the atomic writer. The TIFF layout is
 * computed before the first byte is written, so the offsets in write_tiff_body and the bytes it
 * puts out must change together.
 */
#include "export/writers.h"

#include <fcntl.h>
#include <unistd.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <bit>
#include <cstring>
#include <memory>

#include "core/atomic_file.h"
#include "core/fd_io.h"
#include "core/os_error.h"
#include "imaging/codecs/codecs.h"

namespace tarvilo {

namespace fs = std::filesystem;

namespace {

// A bare name such as a.tif has an empty parent path, which cannot be opened as a folder, so the
// current folder stands in. The temporary file is made here too, because rename works only within
// one file system.
fs::path folder_of(const fs::path& target) {
  fs::path dir = target.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

// Buffered writes to a descriptor through 8 KiB.
class BufferedFd {
 public:
  // Does not own the descriptor, and there is no flush on destruction: the last partial buffer is
  // lost unless the caller calls flush.
  explicit BufferedFd(int fd) : fd_(fd) {}
  Status put(const void* data, size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
      // Takes what still fits, so data larger than the buffer goes through in pieces: 10000 bytes
      // into an empty buffer write 8192 and leave 1808 waiting.
      const size_t n = std::min(size, sizeof buf_ - used_);
      std::memcpy(buf_ + used_, p, n);
      used_ += n;
      p += n;
      size -= n;
      if (used_ == sizeof buf_)
        if (auto ok = flush(); !ok) return ok;
    }
    return {};
  }
  Status flush() {
    auto ok = write_all(fd_, std::string_view(buf_, used_));
    // The buffer is emptied even when the write failed, so those bytes are gone and a caller has
    // to stop at the first error.
    used_ = 0;
    return ok;
  }

 private:
  int fd_;
  char buf_[8192];
  size_t used_ = 0;
};

// Low byte first whatever the host's order, matching the II mark in the TIFF header.
void put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// One RGB row of the output depth from any input layout.
void convert_row(const codecs::Image& img, uint32_t y, bool sixteen, std::vector<uint8_t>& out) {
  const size_t c = img.channels;
  const bool grey = c <= 2;
  const size_t w = img.width;
  out.resize(w * 3 * (sixteen ? 2 : 1));
  // The usual layouts need no per-sample work (the file is little-endian,
  // as this machine is).
  if (c == 3 && (img.bit_depth == 16) == sixteen && std::endian::native == std::endian::little) {
    std::memcpy(out.data(), img.pixels.data() + size_t(y) * img.row_bytes(), out.size());
    return;
  }
  if (img.bit_depth == 16) {
    const uint16_t* src = img.samples16() + size_t(y) * w * c;
    for (size_t x = 0; x < w; ++x)
      for (size_t k = 0; k < 3; ++k) {
        // Grey layouts repeat sample 0 three times. A fourth channel is skipped because k stops at
        // 2, and so is the alpha of a grey picture.
        const uint16_t v = src[x * c + (grey ? 0 : k)];
        if (sixteen) {
          out[(x * 3 + k) * 2] = uint8_t(v);
          out[(x * 3 + k) * 2 + 1] = uint8_t(v >> 8);
        } else {
          // Scales to 8 bits with rounding to nearest; 32767 is half the divisor. 128 gives 65407
          // / 65535 = 0, while 129 gives 65662 / 65535 = 1.
          out[x * 3 + k] = uint8_t((uint32_t(v) * 255 + 32767) / 65535);
        }
      }
  } else {
    const uint8_t* src = img.pixels.data() + size_t(y) * w * c;
    for (size_t x = 0; x < w; ++x)
      for (size_t k = 0; k < 3; ++k) {
        const uint8_t v = src[x * c + (grey ? 0 : k)];
        if (sixteen) {
          // 257 maps the full range exactly: 255 becomes 65535, 128 becomes 32896.
          const uint16_t v16 = uint16_t(v * 257);
          out[(x * 3 + k) * 2] = uint8_t(v16);
          out[(x * 3 + k) * 2 + 1] = uint8_t(v16 >> 8);
        } else {
          out[x * 3 + k] = v;
        }
      }
  }
}

// The image file directory and its out-of-line values, placed at `at`.
std::vector<uint8_t> tiff_directory(uint32_t at, uint32_t width, uint32_t height, bool sixteen,
                                    const std::vector<uint32_t>& offsets, const std::vector<uint32_t>& counts,
                                    uint32_t rows_per_strip, std::span<const uint8_t> icc, bool has_icc) {
  const uint16_t entries = has_icc ? 14 : 13;
  // Entry count (2 bytes), 12 bytes per entry, next-directory offset (4 bytes): 162 bytes without
  // a profile, 174 with one. Every out-of-line offset builds on this, so entries must equal the
  // number of entry calls below.
  const uint32_t dir_size = 2 + 12u * entries + 4;
  // Out-of-line values follow the directory, each at an even offset.
  std::vector<uint8_t> extra;
  auto place = [&](const std::vector<uint8_t>& bytes) {
    // The directory starts at an even offset and has an even size, so padding extra to an even
    // length is enough to make the file offset even.
    if (extra.size() % 2) extra.push_back(0);
    const uint32_t off = at + dir_size + uint32_t(extra.size());
    extra.insert(extra.end(), bytes.begin(), bytes.end());
    return off;
  };
  const uint16_t bits = sixteen ? 16 : 8;
  std::vector<uint8_t> bps, fmt, res, offs, cnts;
  for (int i = 0; i < 3; ++i) put16(bps, bits), put16(fmt, 1);
  put32(res, 1), put32(res, 1);
  for (uint32_t o : offsets) put32(offs, o);
  for (uint32_t c : counts) put32(cnts, c);
  std::vector<uint8_t> dir;
  put16(dir, entries);
  auto entry = [&](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
    put16(dir, tag), put16(dir, type), put32(dir, count), put32(dir, value);
  };
  // The entry is written low byte first, so a short widened to 32 bits lands in the first two
  // bytes of the value field, where TIFF expects it.
  auto short_value = [](uint16_t v) { return uint32_t(v); };
  const uint32_t bps_off = place(bps);
  // A single 32-bit value fits in the entry and is stored there itself; two or more go out of line
  // and the entry holds their offset. offsets must not be empty.
  const uint32_t offs_off = offsets.size() > 1 ? place(offs) : offsets[0];
  const uint32_t cnts_off = counts.size() > 1 ? place(cnts) : counts[0];
  const uint32_t xres_off = place(res);
  const uint32_t yres_off = place(res);
  const uint32_t fmt_off = place(fmt);
  const uint32_t icc_off = has_icc ? place(std::vector<uint8_t>(icc.begin(), icc.end())) : 0;
  // TIFF requires entries in ascending tag order, so a new one belongs at its sorted place, not at
  // the end.
  entry(256, 4, 1, width);
  entry(257, 4, 1, height);
  entry(258, 3, 3, bps_off);
  entry(259, 3, 1, short_value(1));
  entry(262, 3, 1, short_value(2));
  entry(273, 4, uint32_t(offsets.size()), offs_off);
  entry(277, 3, 1, short_value(3));
  entry(278, 4, 1, rows_per_strip);
  entry(279, 4, uint32_t(counts.size()), cnts_off);
  entry(282, 5, 1, xres_off);
  entry(283, 5, 1, yres_off);
  entry(296, 3, 1, short_value(1));
  entry(339, 3, 3, fmt_off);
  if (has_icc) {
    // TIFF keeps a value of up to four bytes in the entry itself, where an offset would be misread
    // as the data.
    if (icc.size() <= 4) {
      uint32_t inline_value = 0;
      std::memcpy(&inline_value, icc.data(), icc.size());
      entry(34675, 7, uint32_t(icc.size()), inline_value);
    } else {
      entry(34675, 7, uint32_t(icc.size()), icc_off);
    }
  }
  // A next-directory offset of zero marks this as the last image in the file.
  put32(dir, 0);
  dir.insert(dir.end(), extra.begin(), extra.end());
  return dir;
}

Status write_tiff_body(int fd, const codecs::Image& img, bool sixteen, std::optional<std::span<const uint8_t>> icc) {
  const uint64_t row_bytes = uint64_t(img.width) * 3 * (sixteen ? 2 : 1);
  const uint32_t rps = tiff_rows_per_strip(row_bytes);
  const uint64_t data_bytes = row_bytes * img.height;
  // The pixels follow the 8-byte header, and an odd length gets one pad byte. A 5 x 3 picture at 8
  // bits has 45 data bytes, so the directory starts at 8 + 45 + 1 = 54.
  const uint64_t dir_at = 8 + data_bytes + (data_bytes % 2);
  const uint64_t icc_size = icc ? icc->size() : 0;
  if (icc_size > 0xFFFFFFFFull) return fail("TIFF: the ICC profile is too large");
  const uint32_t strips = uint32_t((img.height + uint64_t(rps) - 1) / rps);
  // An upper bound on the file size: the largest directory, 64 bytes for the small out-of-line
  // values and padding, and 8 bytes per strip for its offset and count. Past this check the
  // narrowing casts to 32 bits below cannot lose anything.
  if (dir_at + 2 + 14 * 12 + 4 + 64 + 8ull * strips + icc_size > 0xFFFFFFFFull)
    return fail("TIFF: the image is too large for a 32-bit TIFF file");
  std::vector<uint32_t> offsets, counts;
  for (uint32_t s = 0; s < strips; ++s) {
    // The last strip may be shorter: 10 rows at 4 per strip give 4, 4 and 2.
    const uint32_t rows = std::min<uint32_t>(rps, img.height - s * rps);
    offsets.push_back(uint32_t(8 + uint64_t(s) * rps * row_bytes));
    counts.push_back(uint32_t(rows * row_bytes));
  }
  BufferedFd out(fd);
  std::vector<uint8_t> header = {'I', 'I', 42, 0};
  put32(header, uint32_t(dir_at));
  TRY_STATUS(out.put(header.data(), header.size()));
  std::vector<uint8_t> row;
  for (uint32_t y = 0; y < img.height; ++y) {
    convert_row(img, y, sixteen, row);
    TRY_STATUS(out.put(row.data(), row.size()));
  }
  // Must match the pad counted in dir_at, or the directory would sit one byte before the offset in
  // the header.
  if (data_bytes % 2) TRY_STATUS(out.put("\0", 1));
  const auto dir = tiff_directory(uint32_t(dir_at), img.width, img.height, sixteen, offsets, counts, rps,
                                  icc.value_or(std::span<const uint8_t>()), icc.has_value());
  TRY_STATUS(out.put(dir.data(), dir.size()));
  return out.flush();
}

}  // namespace

// Rounds up so that a strip holds about a million bytes: rows of 24000 bytes give 42 per strip. A
// longer row gets a strip of its own, and zero is caught before the division.
uint32_t tiff_rows_per_strip(uint64_t row_bytes) {
  if (row_bytes == 0) return 1;
  return uint32_t(std::max<uint64_t>(1, (1'000'000 + row_bytes - 1) / row_bytes));
}

Status write_tiff_file(const codecs::Image& img, const fs::path& target, bool sixteen,
                       std::optional<std::span<const uint8_t>> icc) {
  // convert_row reads without bounds checks, so a pixel buffer shorter than the stated size has to
  // be refused here.
  if (img.width == 0 || img.height == 0 || img.pixels.size() < img.row_bytes() * img.height)
    return fail("TIFF: the image has no pixels");
  auto tmp = create_temp_file(folder_of(target), target.stem().native(), kExportTempExtension);
  if (!tmp) return fail(tmp.error());
  Status done = write_tiff_body(tmp->fd, img, sixteen, icc);
  // The data is synced before the rename, so that a crash does not leave the target's name on a
  // file whose contents never reached the disk.
  if (done && ::fsync(tmp->fd) != 0) done = fail(os_error_text(errno));
  // Closes on failure as well, but its own error counts only if nothing failed earlier, so the
  // first cause is the one reported.
  if (::close(tmp->fd) != 0 && done) done = fail(os_error_text(errno));
  if (done && ::rename(tmp->path.c_str(), target.c_str()) != 0) done = fail(os_error_text(errno));
  // On any failure, the rename included, the temporary file is removed and an existing target
  // keeps its old contents.
  if (!done) {
    ::unlink(tmp->path.c_str());
    return done;
  }
  // The rename itself reaches the disk with the folder.
  if (const int dfd = ::open(folder_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Result<std::vector<uint8_t>> encode_webp_lossless(const codecs::Image& input) {
  if (input.width == 0 || input.height == 0) return fail("WebP: the image has no pixels");
  if (input.width > WEBP_MAX_DIMENSION || input.height > WEBP_MAX_DIMENSION)
    return fail("WebP: the image is larger than 16383 pixels on a side");
  const bool alpha = input.channels == 2 || input.channels == 4;
  codecs::Image img = codecs::to_8bit(input);
  // Grey layouts go to RGB(A) first; WebP has no grey form.
  if (img.channels <= 2) {
    codecs::Image rgb;
    rgb.width = img.width, rgb.height = img.height, rgb.channels = alpha ? 4 : 3, rgb.bit_depth = 8;
    rgb.pixels.resize(size_t(img.width) * img.height * rgb.channels);
    for (size_t i = 0, n = size_t(img.width) * img.height; i < n; ++i) {
      const uint8_t g = img.pixels[i * img.channels];
      // Grey 90 with alpha 200 becomes 90, 90, 90, 200.
      for (int k = 0; k < 3; ++k) rgb.pixels[i * rgb.channels + k] = g;
      if (alpha) rgb.pixels[i * 4 + 3] = img.pixels[i * 2 + 1];
    }
    img = std::move(rgb);
  }
  uint8_t* out = nullptr;
  const int stride = int(img.width * img.channels);
  const size_t size = img.channels == 4
                          ? WebPEncodeLosslessRGBA(img.pixels.data(), int(img.width), int(img.height), stride, &out)
                          : WebPEncodeLosslessRGB(img.pixels.data(), int(img.width), int(img.height), stride, &out);
  if (size == 0 || !out) {
    WebPFree(out);
    return fail("WebP: the encoder failed");
  }
  // Copied because the encoder's buffer has to be released with WebPFree, which a vector would not
  // do.
  std::vector<uint8_t> bytes(out, out + size);
  WebPFree(out);
  return bytes;
}

// Anything that is not PNG or WebP is encoded as JPEG, so TIFF formats must be sent elsewhere
// first, as write_image_file does. quality affects JPEG alone.
Result<std::vector<uint8_t>> encode_image(const codecs::Image& image, ExportFormat format, int quality) {
  if (format == ExportFormat::png) return codecs::encode_png(image);
  if (format == ExportFormat::webp) return encode_webp_lossless(image);
  codecs::JpegEncodeOptions options;
  options.quality = clamp_quality(quality);
  options.force_baseline = false;
  return codecs::encode_jpeg(image, options);
}

namespace {

// Lossless WebP with an ICCP chunk (extended format) around the encoder's
// bitstream.
Result<std::vector<uint8_t>> webp_with_profile(const std::vector<uint8_t>& webp, std::span<const uint8_t> icc) {
  const WebPData in{webp.data(), webp.size()};
  // The 0 means the mux refers to the caller's bytes instead of copying them, so webp must stay
  // alive until WebPMuxDelete.
  WebPMux* mux = WebPMuxCreate(&in, 0);
  if (!mux) return fail("WebP: the container cannot be read");
  const WebPData profile{icc.data(), icc.size()};
  WebPData out{};
  const bool ok = WebPMuxSetChunk(mux, "ICCP", &profile, 1) == WEBP_MUX_OK && WebPMuxAssemble(mux, &out) == WEBP_MUX_OK;
  // The assembled output has its own memory, so the mux can go before out is read.
  WebPMuxDelete(mux);
  if (!ok) {
    WebPDataClear(&out);
    return fail("WebP: the ICC profile cannot be set");
  }
  std::vector<uint8_t> bytes(out.bytes, out.bytes + out.size);
  WebPDataClear(&out);
  return bytes;
}

}  // namespace

// Every format other than PNG comes out as WebP, so callers should pass only these two.
Result<std::vector<uint8_t>> encode_with_profile(const codecs::Image& image, ExportFormat format,
                                                 std::span<const uint8_t> icc) {
  if (format == ExportFormat::png) {
    codecs::PngEncodeOptions options;
    options.icc = icc;
    return codecs::encode_png(image, options);
  }
  auto bytes = encode_webp_lossless(image);
  if (!bytes) return fail(bytes.error());
  return webp_with_profile(*bytes, icc);
}

Status write_image_file(const codecs::Image& image, const fs::path& target, ExportFormat format, int quality) {
  // TIFF written by this path carries no profile; a caller with one calls write_tiff_file itself.
  if (format == ExportFormat::tiff8 || format == ExportFormat::tiff16)
    return write_tiff_file(image, target, format == ExportFormat::tiff16, std::nullopt);
  auto bytes = encode_image(image, format, quality);
  if (!bytes) return fail(bytes.error());
  AtomicWriteOptions opts;
  opts.temp_extension = kExportTempExtension;
  return write_file_atomic(target, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), opts);
}

}  // namespace tarvilo
