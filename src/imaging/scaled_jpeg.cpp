#include "imaging/scaled_jpeg.h"

#include <utility>

#include "imaging/codecs/codecs.h"

namespace tarvilo {

std::optional<Rgb8Image> decode_jpeg_scaled(std::span<const uint8_t> jpeg, uint32_t target) {
  codecs::JpegDecodeOptions options;
  options.cover_size = target;
  options.force_rgb = true;
  // CMYK files are shown by the web view from the file itself. A file
  // without its end-of-image marker is refused too: the caller's full-size
  // decoder, which stops after the last line, then decides.
  options.convert_inks = false;
  options.read_to_end = true;
  auto image = codecs::decode_jpeg(jpeg, options);
  if (!image) return std::nullopt;
  return Rgb8Image{image->width, image->height, std::move(image->pixels)};
}

bool jpeg_decodes_cleanly(std::span<const uint8_t> jpeg) {
  codecs::JpegDecodeOptions options;
  options.cover_size = 1;
  options.read_to_end = true;
  options.refuse_warnings = true;
  return codecs::decode_jpeg(jpeg, options).has_value();
}

}  // namespace tarvilo
