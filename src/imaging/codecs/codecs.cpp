// Format sniffing and the dispatch by format; the per-format work lives in
// jpeg.cpp, png.cpp, tiff.cpp, webp.cpp and heif.cpp.
#include "imaging/codecs/codecs.h"

#include <cstring>

#include "core/atomic_file.h"
#include "imaging/codecs/texts.h"

namespace tarvilo::codecs {

// There is no default label, so a compiler can warn when a new format is not handled here.
std::string_view format_name(ImageFormat f) {
  switch (f) {
    case ImageFormat::jpeg: return "jpeg";
    case ImageFormat::png: return "png";
    case ImageFormat::tiff: return "tiff";
    case ImageFormat::webp: return "webp";
    case ImageFormat::heif: return "heif";
    case ImageFormat::avif: return "avif";
    case ImageFormat::unknown: break;
  }
  return "unknown";
}

Status check_dimensions(uint64_t width, uint64_t height, const DecodeLimits& limits) {
  if (width == 0 || height == 0) return fail(std::string(texts::kImageEmpty));
  // Each side is tested alone before the product is formed. Otherwise two huge sides could wrap
  // around: 2^32 x 2^32 gives 0 in 64 bits and would pass as small.
  if (width > limits.max_pixels || height > limits.max_pixels || width * height > limits.max_pixels)
    return fail(std::string(texts::kImageTooLarge) + std::to_string(width) + " x " + std::to_string(height) +
                " pixels (limit " + std::to_string(limits.max_pixels) + ")");
  return ok();
}

// Width, height, channels and bit depth must be set before this call, as the buffer size comes
// from them: 3 x 2 RGB takes 18 bytes at 8 bits and 36 at 16. A refused size returns before any
// memory is taken.
Status allocate_pixels(Image& image, const DecodeLimits& limits) {
  TRY_STATUS(check_dimensions(image.width, image.height, limits));
  image.pixels.assign(size_t(image.width) * image.height * image.channels * image.bytes_per_sample(), 0);
  return ok();
}

namespace {

bool brand_is(const uint8_t* p, const char* brand) { return std::memcmp(p, brand, 4) == 0; }

// ISO base media files name their brands in the leading "ftyp" box: the
// major brand, then compatible brands. AVIF is told apart from HEVC-coded
// HEIF by the "avif"/"avis" brands.
ImageFormat sniff_ftyp(std::span<const uint8_t> b) {
  // Sixteen bytes cover the box size, "ftyp", the major brand and the minor version, so the fixed
  // offsets below can be read without further checks.
  if (b.size() < 16 || std::memcmp(&b[4], "ftyp", 4) != 0) return ImageFormat::unknown;
  // The size is big-endian. The top byte is widened first because shifting it by 24 as an int
  // could reach the sign bit.
  const uint64_t box = (uint64_t(b[0]) << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
  // The declared size is held between 16 and the bytes at hand, so a false size cannot lead the
  // scan past the buffer. With a size of 24, the compatible brands at offsets 16 and 20 are read;
  // with 0 or 1, only the major brand counts.
  const size_t end = size_t(std::min<uint64_t>(box < 16 ? 16 : box, b.size()));
  bool heif = false, avif = false;
  auto look = [&](const uint8_t* p) {
    if (brand_is(p, "avif") || brand_is(p, "avis")) avif = true;
    for (const char* h : {"heic", "heix", "hevc", "hevx", "heim", "heis", "hevm", "hevs", "mif1", "msf1"})
      if (brand_is(p, h)) heif = true;
  };
  look(&b[8]);
  // Starts at 16 because bytes 12 to 15 are the minor version, not a brand.
  for (size_t p = 16; p + 4 <= end; p += 4) look(&b[p]);
  // The generic major brands "mif1" and "msf1" do not tell the coding, so an AVIF brand among the
  // compatible ones decides. With major brand "heic" the same list still gives heif, through the
  // next test.
  if (avif && (brand_is(&b[8], "avif") || brand_is(&b[8], "avis") || brand_is(&b[8], "mif1") ||
               brand_is(&b[8], "msf1")))
    return ImageFormat::avif;
  if (heif) return ImageFormat::heif;
  // Reached when an AVIF brand is listed under some other major brand and no HEIF brand appears.
  if (avif) return ImageFormat::avif;
  return ImageFormat::unknown;
}

}  // namespace

// Each test checks the length before it reads, so short or empty input falls through to unknown.
// The ftyp scan comes last because its mark sits at offset 4, not at the start.
ImageFormat sniff_format(std::span<const uint8_t> b) {
  if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return ImageFormat::jpeg;
  if (b.size() >= 8 && std::memcmp(b.data(), "\x89PNG\r\n\x1a\n", 8) == 0) return ImageFormat::png;
  if (b.size() >= 4 && ((b[0] == 'I' && b[1] == 'I' && (b[2] == 42 || b[2] == 43) && b[3] == 0) ||
                        (b[0] == 'M' && b[1] == 'M' && b[2] == 0 && (b[3] == 42 || b[3] == 43))))
    return ImageFormat::tiff;
  if (b.size() >= 12 && std::memcmp(b.data(), "RIFF", 4) == 0 && std::memcmp(&b[8], "WEBP", 4) == 0)
    return ImageFormat::webp;
  return sniff_ftyp(b);
}

Result<ImageInfo> probe_image(std::span<const uint8_t> bytes) {
  switch (sniff_format(bytes)) {
    case ImageFormat::jpeg: return probe_jpeg(bytes);
    case ImageFormat::png: return probe_png(bytes);
    case ImageFormat::tiff: return probe_tiff(bytes);
    case ImageFormat::webp: return probe_webp(bytes);
    case ImageFormat::heif:
    case ImageFormat::avif: return probe_heif(bytes);
    case ImageFormat::unknown: break;
  }
  return fail(std::string(texts::kUnknownImageFormat));
}

Result<Image> decode_image(std::span<const uint8_t> bytes, const DecodeLimits& limits) {
  switch (sniff_format(bytes)) {
    case ImageFormat::jpeg: return decode_jpeg(bytes, {.limits = limits});
    case ImageFormat::png: return decode_png(bytes, limits);
    case ImageFormat::tiff: return decode_tiff(bytes, limits);
    case ImageFormat::webp: return decode_webp(bytes, limits);
    case ImageFormat::heif:
    case ImageFormat::avif: return decode_heif(bytes, limits);
    case ImageFormat::unknown: break;
  }
  return fail(std::string(texts::kUnknownImageFormat));
}

Result<Image> decode_file(const std::filesystem::path& path, const DecodeLimits& limits) {
  auto bytes = read_file(path);
  if (!bytes) return fail(std::move(bytes).error());
  return decode_image(std::span(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()), limits);
}

namespace {

// Adding half the divisor rounds to nearest: 128 gives 0, 129 gives 1 and 65535 gives 255. The
// largest product is about 16.7 million, well within 32 bits.
uint8_t to8(uint16_t v) { return uint8_t((uint32_t(v) * 255 + 32767) / 65535); }

}  // namespace

Image to_8bit(const Image& in) {
  // samples16() below is read as 16-bit data, so 8-bit pictures must leave here, as a plain copy.
  if (in.bit_depth == 8) return in;
  Image out;
  out.width = in.width;
  out.height = in.height;
  out.channels = in.channels;
  out.bit_depth = 8;
  out.icc = in.icc;
  const size_t n = size_t(in.width) * in.height * in.channels;
  out.pixels.resize(n);
  const uint16_t* s = in.samples16();
  for (size_t i = 0; i < n; ++i) out.pixels[i] = to8(s[i]);
  return out;
}

Image to_rgb8(const Image& in) {
  if (in.channels == 3 && in.bit_depth == 8) return in;
  Image out;
  out.width = in.width;
  out.height = in.height;
  out.channels = 3;
  out.bit_depth = 8;
  out.icc = in.icc;
  const size_t n = size_t(in.width) * in.height;
  out.pixels.resize(n * 3);
  const bool wide = in.bit_depth == 16;
  const uint8_t* s8 = in.pixels.data();
  const uint16_t* s16 = in.samples16();
  auto sample = [&](size_t i) { return wide ? to8(s16[i]) : s8[i]; };
  for (size_t p = 0; p < n; ++p) {
    const size_t src = p * in.channels;
    uint8_t* d = &out.pixels[p * 3];
    // One or two channels mean grey, with the second being alpha, so the first sample fills all
    // three outputs. Otherwise the first three samples are taken: RGBA pixel 2 reads samples 8 to
    // 10, skips 11 and writes bytes 6 to 8.
    if (in.channels <= 2) {
      d[0] = d[1] = d[2] = sample(src);
    } else {
      d[0] = sample(src);
      d[1] = sample(src + 1);
      d[2] = sample(src + 2);
    }
  }
  return out;
}

}  // namespace tarvilo::codecs
