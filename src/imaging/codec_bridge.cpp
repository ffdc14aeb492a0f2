/*
 * Converts between the preview code's plain RGB pictures and the codecs' Image record. Decoders
 * run the codec's answer through rgb8_result, which passes an error on or reduces the picture to
 * 8-bit RGB. Encoders check the buffer length first, then build an Image and hand it to the codec.
 */
#include "imaging/codec_bridge.h"

#include <cstring>

#include "core/atomic_file.h"
#include "imaging/codecs/codecs.h"

namespace tarvilo {

namespace fs = std::filesystem;

namespace {

std::span<const uint8_t> as_bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Only the size and the pixels are carried over, so an embedded colour profile is lost at this
// point.
Rgb8Image rgb8_of(const codecs::Image& image) {
  codecs::Image rgb = codecs::to_rgb8(image);
  return Rgb8Image{rgb.width, rgb.height, std::move(rgb.pixels)};
}

Result<Rgb8Image> rgb8_result(Result<codecs::Image> image) {
  if (!image) return fail(image.error());
  return rgb8_of(*image);
}

}  // namespace

codecs::Image codec_image(Rgb8Image&& rgb) {
  codecs::Image img;
  img.width = rgb.width;
  img.height = rgb.height;
  img.channels = 3;
  img.bit_depth = 8;
  img.pixels = std::move(rgb.pixels);
  return img;
}

Result<std::vector<uint8_t>> encode_jpeg_rgb8(const Rgb8Image& image, int quality) {
  // Widening to size_t before multiplying keeps the product from wrapping at 32 bits. A longer
  // buffer passes.
  if (image.pixels.size() < size_t(image.width) * image.height * 3)
    return fail("JPEG encoding: the pixel buffer is smaller than the picture");
  // codec_image empties what it is given, so a copy is passed and the caller's picture stays
  // intact, at the price of a second pixel buffer during encoding.
  const codecs::Image img = codec_image(Rgb8Image(image));
  codecs::JpegEncodeOptions opts;
  opts.quality = quality;
  return codecs::encode_jpeg(img, opts);
}

Result<std::vector<uint8_t>> encode_png_rgb16(const Rgb16Image& image) {
  if (image.samples.size() < size_t(image.width) * image.height * 3)
    return fail("PNG encoding: the pixel buffer is smaller than the picture");
  codecs::Image img;
  img.width = image.width;
  img.height = image.height;
  img.channels = 3;
  img.bit_depth = 16;
  // Three samples of two bytes make 6 bytes per pixel: a 2 x 1 picture has 6 samples and takes 12
  // bytes. Samples are copied in the machine's own byte order.
  img.pixels.resize(size_t(image.width) * image.height * 6);
  std::memcpy(img.pixels.data(), image.samples.data(), img.pixels.size());
  return codecs::encode_png(img);
}

Result<Rgb8Image> decode_heif_rgb8(std::span<const uint8_t> bytes) { return rgb8_result(codecs::decode_heif(bytes)); }

Result<Rgb8Image> decode_heif_file_rgb8(const fs::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return fail(bytes.error());
  return decode_heif_rgb8(as_bytes(*bytes));
}

Result<Rgb8Image> decode_tiff_rgb8(std::span<const uint8_t> bytes) { return rgb8_result(codecs::decode_tiff(bytes)); }

Result<Rgb8Image> decode_file_rgb8(const fs::path& path, std::string_view extension) {
  auto bytes = read_file(path);
  if (!bytes) return fail(bytes.error());
  // This is a view into `bytes`, which therefore has to live until the decoder returns.
  const auto b = as_bytes(*bytes);
  // The comparison is exact: lower case and without the dot. The file's content is not sniffed, so
  // a wrong extension reaches the wrong decoder and fails there.
  if (extension == "png") return rgb8_result(codecs::decode_png(b));
  if (extension == "tif" || extension == "tiff") return rgb8_result(codecs::decode_tiff(b));
  if (extension == "avif" || extension == "heic" || extension == "heif") return rgb8_result(codecs::decode_heif(b));
  return fail("The image format \"" + std::string(extension) + "\" is not supported");
}

}  // namespace tarvilo
