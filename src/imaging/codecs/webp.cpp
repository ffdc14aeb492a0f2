// WebP through libwebp; the ICC profile and animations through the demuxer.
#include <cstring>
#include <memory>

#include <webp/decode.h>
#include <webp/demux.h>

#include "exif/tiff.h"
#include "imaging/codecs/codecs.h"

namespace tarvilo::codecs {
namespace {

// A value outside the listed cases falls out of the switch to the general text at the end, so the
// caller gets a message for every status.
std::string status_text(VP8StatusCode s) {
  switch (s) {
    case VP8_STATUS_OK: return "OK";
    case VP8_STATUS_OUT_OF_MEMORY: return "WebP decoding failed: out of memory";
    case VP8_STATUS_INVALID_PARAM: return "WebP decoding failed: invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR: return "WebP decoding failed: bitstream error";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "WebP decoding failed: unsupported feature";
    case VP8_STATUS_SUSPENDED: return "WebP decoding failed: suspended";
    case VP8_STATUS_USER_ABORT: return "WebP decoding failed: aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "WebP decoding failed: not enough data";
  }
  return "WebP decoding failed";
}

// Deleter for unique_ptr, so that the early returns in the decoder free the demuxer as well as the
// normal one.
struct DemuxFree {
  void operator()(WebPDemuxer* d) const { WebPDemuxDelete(d); }
};

// Copies the profile out, because the chunk's bytes belong to the demuxer's view of the file and
// the picture outlives that. Without an ICCP chunk, icc stays as it was.
void take_icc(WebPDemuxer* demux, std::vector<uint8_t>& icc) {
  WebPChunkIterator it;
  // Chunk numbers start at 1 in libwebp. The iterator is released only after a successful lookup,
  // once its bytes have been copied.
  if (WebPDemuxGetChunk(demux, "ICCP", 1, &it)) {
    icc.assign(it.chunk.bytes, it.chunk.bytes + it.chunk.size);
    WebPDemuxReleaseChunkIterator(&it);
  }
}

}  // namespace

Result<ImageInfo> probe_webp(std::span<const uint8_t> bytes) {
  WebPBitstreamFeatures f;
  // Reads the header alone; no pixels are decoded for a probe.
  const VP8StatusCode s = WebPGetFeatures(bytes.data(), bytes.size(), &f);
  if (s != VP8_STATUS_OK) return fail(status_text(s));
  ImageInfo info;
  info.format = ImageFormat::webp;
  info.width = uint32_t(f.width);
  info.height = uint32_t(f.height);
  info.channels = f.has_alpha ? 4 : 3;
  info.components = info.channels;
  WebPData data{bytes.data(), bytes.size()};
  std::unique_ptr<WebPDemuxer, DemuxFree> demux(WebPDemux(&data));
  // A file the demuxer rejects still gets an answer, merely without a profile: the size and alpha
  // flag already came from the header.
  if (demux) take_icc(demux.get(), info.icc);
  info.orientation = exif::read_exif_orientation(bytes);
  return info;
}

namespace {

// The picture (the first frame of an animation) at its own size, or scaled
// by libwebp while decoding to width x height when both are set.
Result<Image> decode_webp_at(std::span<const uint8_t> bytes, uint32_t width, uint32_t height,
                             const DecodeLimits& limits) {
  WebPBitstreamFeatures f;
  VP8StatusCode s = WebPGetFeatures(bytes.data(), bytes.size(), &f);
  if (s != VP8_STATUS_OK) return fail(status_text(s));
  // Both sides must be set to scale; a zero in either means the picture's own size.
  const bool scaled = width > 0 && height > 0;
  // The cap is on the picture decoded, whatever size it is answered at.
  TRY_STATUS(check_dimensions(uint32_t(f.width), uint32_t(f.height), limits));
  Image img;
  img.width = scaled ? width : uint32_t(f.width);
  img.height = scaled ? height : uint32_t(f.height);
  img.channels = f.has_alpha ? 4 : 3;
  // Memory is reserved for the answered size, not the stored one: a 4000 x 3000 file scaled to 400
  // x 300 needs 400 x 300 pixels here. It has to exist before decoding, since libwebp writes into
  // it.
  if (auto st = allocate_pixels(img, limits); !st) return fail(st.error());

  WebPData data{bytes.data(), bytes.size()};
  // Declared before the iterator is filled and freed at return, so the iterator is released while
  // its demuxer still exists. A null demuxer is fatal only for animations; a still picture just
  // loses its profile.
  std::unique_ptr<WebPDemuxer, DemuxFree> demux(WebPDemux(&data));
  std::span<const uint8_t> frame = bytes;
  WebPIterator iter{};
  bool have_iter = false;
  if (f.has_animation) {
    // The first frame of an animation stands for the picture.
    if (!demux || !WebPDemuxGetFrame(demux.get(), 1, &iter)) return fail("WebP decoding failed: no frame");
    have_iter = true;
    frame = std::span(iter.fragment.bytes, iter.fragment.size);
    // The buffer has the canvas's shape, so a partial frame cannot fill it correctly. On a 400 x
    // 300 canvas, a first frame of 200 x 300, or one shifted by an offset, is refused rather than
    // stretched or misplaced.
    if (iter.width != f.width || iter.height != f.height || iter.x_offset != 0 || iter.y_offset != 0) {
      WebPDemuxReleaseIterator(&iter);
      return fail("WebP decoding failed: first frame does not cover the canvas");
    }
  }
  WebPDecoderConfig config;
  // Fills in the defaults, so it must run before any option or output field is set.
  WebPInitDecoderConfig(&config);
  if (scaled) {
    config.options.use_scaling = 1;
    config.options.scaled_width = int(width);
    config.options.scaled_height = int(height);
  }
  config.output.colorspace = img.channels == 4 ? MODE_RGBA : MODE_RGB;
  // libwebp decodes straight into img.pixels, which saves a copy. The flag also makes
  // WebPFreeDecBuffer leave that memory alone, so img keeps ownership.
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = img.pixels.data();
  config.output.u.RGBA.stride = int(img.row_bytes());
  config.output.u.RGBA.size = img.pixels.size();
  s = WebPDecode(frame.data(), frame.size(), &config);
  // Cleanup comes before the status check so that a failed decode releases the same things, and
  // after WebPDecode because frame may view the iterator's fragment.
  WebPFreeDecBuffer(&config.output);
  if (have_iter) WebPDemuxReleaseIterator(&iter);
  if (s != VP8_STATUS_OK) return fail(status_text(s));
  if (demux) take_icc(demux.get(), img.icc);
  return img;
}

}  // namespace

Result<Image> decode_webp(std::span<const uint8_t> bytes, const DecodeLimits& limits) {
  return decode_webp_at(bytes, 0, 0, limits);
}

Result<Image> decode_webp_scaled(std::span<const uint8_t> bytes, uint32_t width, uint32_t height,
                                 const DecodeLimits& limits) {
  // Refused here because decode_webp_at would take a zero side as a request for full size.
  if (width == 0 || height == 0) return fail("WebP decoding failed: invalid parameter");
  return decode_webp_at(bytes, width, height, limits);
}

}  // namespace tarvilo::codecs
