// WebP through libwebp; the ICC profile and animations through the demuxer.
#include <cstring>
#include <memory>

#include <webp/decode.h>
#include <webp/demux.h>

#include "exif/tiff.h"
#include "imaging/codecs/codecs.h"

namespace tarvilo::codecs {
namespace {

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

struct DemuxFree {
  void operator()(WebPDemuxer* d) const { WebPDemuxDelete(d); }
};

void take_icc(WebPDemuxer* demux, std::vector<uint8_t>& icc) {
  WebPChunkIterator it;
  if (WebPDemuxGetChunk(demux, "ICCP", 1, &it)) {
    icc.assign(it.chunk.bytes, it.chunk.bytes + it.chunk.size);
    WebPDemuxReleaseChunkIterator(&it);
  }
}

}  // namespace

Result<ImageInfo> probe_webp(std::span<const uint8_t> bytes) {
  WebPBitstreamFeatures f;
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
  if (demux) take_icc(demux.get(), info.icc);
  info.orientation = exif::read_exif_orientation(bytes);
  return info;
}

Result<Image> decode_webp(std::span<const uint8_t> bytes, const DecodeLimits& limits) {
  WebPBitstreamFeatures f;
  VP8StatusCode s = WebPGetFeatures(bytes.data(), bytes.size(), &f);
  if (s != VP8_STATUS_OK) return fail(status_text(s));
  Image img;
  img.width = uint32_t(f.width);
  img.height = uint32_t(f.height);
  img.channels = f.has_alpha ? 4 : 3;
  if (auto st = allocate_pixels(img, limits); !st) return fail(st.error());

  WebPData data{bytes.data(), bytes.size()};
  std::unique_ptr<WebPDemuxer, DemuxFree> demux(WebPDemux(&data));
  std::span<const uint8_t> frame = bytes;
  WebPIterator iter{};
  bool have_iter = false;
  if (f.has_animation) {
    // The first frame of an animation stands for the picture.
    if (!demux || !WebPDemuxGetFrame(demux.get(), 1, &iter)) return fail("WebP decoding failed: no frame");
    have_iter = true;
    frame = std::span(iter.fragment.bytes, iter.fragment.size);
    if (iter.width != f.width || iter.height != f.height || iter.x_offset != 0 || iter.y_offset != 0) {
      WebPDemuxReleaseIterator(&iter);
      return fail("WebP decoding failed: first frame does not cover the canvas");
    }
  }
  const int stride = int(img.row_bytes());
  const uint8_t* got =
      img.channels == 4 ? WebPDecodeRGBAInto(frame.data(), frame.size(), img.pixels.data(), img.pixels.size(), stride)
                        : WebPDecodeRGBInto(frame.data(), frame.size(), img.pixels.data(), img.pixels.size(), stride);
  if (have_iter) WebPDemuxReleaseIterator(&iter);
  if (!got) {
    // WebPDecode*Into does not say why; a full decode call does.
    WebPDecoderConfig config;
    WebPInitDecoderConfig(&config);
    s = WebPDecode(frame.data(), frame.size(), &config);
    WebPFreeDecBuffer(&config.output);
    return fail(status_text(s == VP8_STATUS_OK ? VP8_STATUS_BITSTREAM_ERROR : s));
  }
  if (demux) take_icc(demux.get(), img.icc);
  return img;
}

}  // namespace tarvilo::codecs
