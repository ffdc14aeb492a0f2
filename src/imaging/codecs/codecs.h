// Image codecs: format sniffing, probing (size, orientation, profile without
// pixels) and decoding per format, JPEG and PNG encoding, and the conversion
// to 8-bit RGB. Every function answers an error text instead of ending the
// process, and no library writes to standard error.
#pragma once
#include <filesystem>
#include <functional>
#include <span>
#include <vector>

#include "imaging/codecs/image.h"

namespace tarvilo::codecs {

// The format named by the leading bytes alone (the file name plays no part).
ImageFormat sniff_format(std::span<const uint8_t> bytes);

// By sniffed format; an unrecognised format answers
// "The image format could not be determined".
Result<ImageInfo> probe_image(std::span<const uint8_t> bytes);
Result<Image> decode_image(std::span<const uint8_t> bytes, const DecodeLimits& limits = {});
// Reads the whole file, then decode_image (OS errors as their text).
Result<Image> decode_file(const std::filesystem::path& path, const DecodeLimits& limits = {});

// ---- JPEG (libjpeg-turbo) ----
struct JpegDecodeOptions {
  // DCT scaling: the picture is decoded at scale_eighths / 8 (1, 2, 4 or 8;
  // libjpeg accepts 1..16).
  unsigned scale_eighths = 8;
  // When nonzero, replaces scale_eighths: the smallest scale whose longer
  // side still covers this many pixels (jpeg_scale_numerator).
  uint32_t cover_size = 0;
  // When set (and cover_size is 0), replaces scale_eighths: the scale in
  // eighths chosen from the stored width and height the header gives.
  std::function<unsigned(uint32_t width, uint32_t height)> scale_rule;
  // Grey files give three equal channels instead of one.
  bool force_rgb = false;
  // CMYK and YCCK files are converted to RGB without a profile; false
  // refuses them with libjpeg's own text, for callers that show such files
  // another way.
  bool convert_inks = true;
  // When set, four-component rows are converted by this instead of the
  // uncalibrated conversion (a colour profile's, for instance): `inks` holds
  // C, M, Y, K per pixel as amounts of ink (0 none, 255 full; the inversion
  // of Adobe files undone), `rgb` receives 8-bit RGB.
  std::function<void(const uint8_t* inks, uint8_t* rgb, size_t pixels)> ink_row;
  // Read on past the last line to the end-of-image marker, so a file cut
  // exactly after its picture data fails too.
  bool read_to_end = false;
  // Any corrupt-data warning fails the decode (with libjpeg's words for the
  // first one) instead of being papered over.
  bool refuse_warnings = false;
  // A file cut short inside its picture data gives what is readable, the
  // rest grey (libjpeg's and the web view's way), instead of failing. Only
  // for the user's own photos: a torn file of the cache must fail.
  bool pad_truncated = false;
  // When set, the answer holds only these rows of the decoded picture, in
  // this order (ascending, repeats allowed), chosen from its width and
  // height: rows in between are skipped instead of decoded and stored, so a
  // sample of a large picture costs neither its memory nor most of its
  // inverse DCT.
  std::function<std::vector<uint32_t>(uint32_t width, uint32_t height)> pick_rows;
  DecodeLimits limits;
};
// The DCT scale numerator (1, 2, 4 or 8 over 8) that brings the longer side
// down the furthest while it still covers `target` pixels.
unsigned jpeg_scale_numerator(uint32_t longer, uint32_t target);
Result<ImageInfo> probe_jpeg(std::span<const uint8_t> bytes);
// 8-bit grey or RGB. CMYK and YCCK files are converted to RGB here (libjpeg
// gives CMYK; Adobe files store inverted inks). Data that ends before the
// last scan line is an error, not a grey-padded picture.
Result<Image> decode_jpeg(std::span<const uint8_t> bytes, const JpegDecodeOptions& options = {});

struct JpegEncodeOptions {
  int quality = 75;
  bool progressive = false;          // baseline by default
  std::span<const uint8_t> icc;      // written as APP2 ICC_PROFILE segments
  std::span<const uint8_t> exif;     // a TIFF-structured block, written as APP1 "Exif"
  // Quantisation tables may use 16-bit entries below quality 25 (extended
  // sequential) when false.
  bool force_baseline = true;
  // Every colour component sampled 1x1 (no chroma subsampling).
  bool full_chroma = false;
};
// Takes any Image: 16-bit samples are reduced to 8 bits and alpha dropped
// first (JPEG has neither).
Result<std::vector<uint8_t>> encode_jpeg(const Image& image, const JpegEncodeOptions& options = {});

// ---- PNG (libpng) ----
Result<ImageInfo> probe_png(std::span<const uint8_t> bytes);
// Palette and low-depth grey are expanded to 8 bits, transparency to alpha;
// 16-bit files stay 16-bit.
Result<Image> decode_png(std::span<const uint8_t> bytes, const DecodeLimits& limits = {});

struct PngEncodeOptions {
  int compression_level = -1;      // zlib level; -1 keeps libpng's default
  bool sub_filter_only = false;    // the Sub filter on every row, no adaptive choice
  // Written as a zlib-compressed iCCP chunk; left out when libpng finds it
  // does not fit the picture (an RGB profile on grey pixels, a broken header).
  std::span<const uint8_t> icc;
};
// Writes the image in its own layout (grey, grey + alpha, RGB, RGBA; 8 or 16
// bits, 16-bit samples in network byte order as PNG requires).
Result<std::vector<uint8_t>> encode_png(const Image& image, const PngEncodeOptions& options = {});

// ---- TIFF (libtiff) ----
Result<ImageInfo> probe_tiff(std::span<const uint8_t> bytes);
// The first image, read scan line by scan line (or tile by tile) in stored
// order: the Orientation tag is NOT applied. 8- and 16-bit grey/RGB with or
// without alpha keep their depth; other layouts (palette, CMYK, YCbCr
// subsampling, 1-bit, separate planes) come out as 8-bit RGB(A).
Result<Image> decode_tiff(std::span<const uint8_t> bytes, const DecodeLimits& limits = {});

// ---- WebP (libwebp) ----
Result<ImageInfo> probe_webp(std::span<const uint8_t> bytes);
// 8-bit RGB or RGBA; an animation gives its first frame.
Result<Image> decode_webp(std::span<const uint8_t> bytes, const DecodeLimits& limits = {});
// The same, reduced by libwebp while decoding to width x height (no
// full-size picture is held).
Result<Image> decode_webp_scaled(std::span<const uint8_t> bytes, uint32_t width, uint32_t height,
                                 const DecodeLimits& limits = {});

// ---- HEIF / HEIC / AVIF (libheif) ----
Result<ImageInfo> probe_heif(std::span<const uint8_t> bytes);
// The primary image as interleaved RGB, with alpha when it has an alpha
// channel; 8 bits when its luma depth is at most 8, otherwise 16 bits whose
// samples are scaled from the file's depth (10, 12) to the full 16-bit range.
Result<Image> decode_heif(std::span<const uint8_t> bytes, const DecodeLimits& limits = {});

// ---- Conversions ----
// 8-bit RGB: grey is replicated, alpha dropped, 16-bit samples rounded to 8.
Image to_rgb8(const Image& image);
// 8-bit samples, channels kept.
Image to_8bit(const Image& image);

}  // namespace tarvilo::codecs
