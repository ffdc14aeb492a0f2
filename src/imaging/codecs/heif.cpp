// HEIF, HEIC and AVIF through libheif from memory: the primary image.
#include <bit>
#include <cstring>
#include <memory>

#include <libheif/heif.h>

#include "exif/tiff.h"
#include "imaging/codecs/codecs.h"

namespace tarvilo::codecs {
namespace {

// One deleter serves all three libheif types; the pointer type picks the matching release call.
struct HeifFree {
  void operator()(heif_context* c) const { heif_context_free(c); }
  void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
  void operator()(heif_image* i) const { heif_image_release(i); }
};

// A null or empty message is replaced by the numeric code, so the caller does not get a blank
// error.
std::string error_text(const heif_error& e) {
  return e.message && *e.message ? std::string(e.message) : std::string("libheif error ") + std::to_string(e.code);
}

// Members are destroyed in reverse order, so the handle is released before the context it came
// from. Keep ctx declared first.
struct Opened {
  std::unique_ptr<heif_context, HeifFree> ctx;
  std::unique_ptr<heif_image_handle, HeifFree> handle;
};

// The bytes must outlive the context: it reads them in place.
Result<Opened> open_primary(std::span<const uint8_t> bytes) {
  Opened o;
  o.ctx.reset(heif_context_alloc());
  if (!o.ctx) return fail("libheif could not be initialised");
  heif_error e = heif_context_read_from_memory_without_copy(o.ctx.get(), bytes.data(), bytes.size(), nullptr);
  if (e.code != heif_error_Ok) return fail(error_text(e));
  // The library writes to a raw pointer, and the handle is owned only once the call has succeeded.
  heif_image_handle* h = nullptr;
  e = heif_context_get_primary_image_handle(o.ctx.get(), &h);
  if (e.code != heif_error_Ok) return fail(error_text(e));
  o.handle.reset(h);
  return o;
}

// Only the two ICC kinds hold profile bytes; a picture whose colours are described otherwise
// leaves `icc` as it was. So does an empty profile, one above 64 MiB or a failed read: a missing
// profile does not fail the picture.
void take_icc(const heif_image_handle* h, std::vector<uint8_t>& icc) {
  const heif_color_profile_type type = heif_image_handle_get_color_profile_type(h);
  if (type != heif_color_profile_type_prof && type != heif_color_profile_type_rICC) return;
  const size_t size = heif_image_handle_get_raw_color_profile_size(h);
  if (size == 0 || size > (64u << 20)) return;
  std::vector<uint8_t> data(size);
  if (heif_image_handle_get_raw_color_profile(h, data.data()).code == heif_error_Ok) icc = std::move(data);
}

}  // namespace

Result<ImageInfo> probe_heif(std::span<const uint8_t> bytes) {
  auto o = open_primary(bytes);
  if (!o) return fail(std::move(o).error());
  const heif_image_handle* h = o->handle.get();
  ImageInfo info;
  // Whatever libheif opened but the sniffer does not call AVIF is reported as heif, even when its
  // brands are unknown to the sniffer.
  info.format = sniff_format(bytes) == ImageFormat::avif ? ImageFormat::avif : ImageFormat::heif;
  // A negative size becomes 0 rather than a huge unsigned number.
  info.width = uint32_t(std::max(0, heif_image_handle_get_width(h)));
  info.height = uint32_t(std::max(0, heif_image_handle_get_height(h)));
  const bool alpha = heif_image_handle_has_alpha_channel(h);
  info.channels = alpha ? 4 : 3;
  info.components = info.channels;
  // Reports the depth decode_heif will deliver, not the stored one: a 10-bit file says 16.
  info.bit_depth = heif_image_handle_get_luma_bits_per_pixel(h) > 8 ? 16 : 8;
  take_icc(h, info.icc);
  info.orientation = exif::read_exif_orientation(bytes);
  return info;
}

Result<Image> decode_heif(std::span<const uint8_t> bytes, const DecodeLimits& limits) {
  auto o = open_primary(bytes);
  if (!o) return fail(std::move(o).error());
  const heif_image_handle* h = o->handle.get();
  Image img;
  const int w = heif_image_handle_get_width(h), hh = heif_image_handle_get_height(h);
  // The size is checked before heif_decode_image runs, so a picture over the limit is refused
  // before its pixels are decoded. Negative sizes count as 0 and fail as empty.
  if (auto s = check_dimensions(uint64_t(std::max(0, w)), uint64_t(std::max(0, hh)), limits); !s) return fail(s.error());
  img.width = uint32_t(w);
  img.height = uint32_t(hh);
  const bool alpha = heif_image_handle_has_alpha_channel(h);
  const int luma_bits = heif_image_handle_get_luma_bits_per_pixel(h);
  const bool deep = luma_bits > 8;
  img.channels = alpha ? 4 : 3;
  img.bit_depth = deep ? 16 : 8;
  // Deep samples are requested in the machine's own byte order, because they are copied as bytes
  // and then read as uint16_t without swapping.
  const heif_chroma chroma =
      deep ? (alpha ? (std::endian::native == std::endian::little ? heif_chroma_interleaved_RRGGBBAA_LE
                                                                  : heif_chroma_interleaved_RRGGBBAA_BE)
                    : (std::endian::native == std::endian::little ? heif_chroma_interleaved_RRGGBB_LE
                                                                  : heif_chroma_interleaved_RRGGBB_BE))
           : (alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
  heif_image* raw = nullptr;
  const heif_error e = heif_decode_image(h, &raw, heif_colorspace_RGB, chroma, nullptr);
  if (e.code != heif_error_Ok) return fail(error_text(e));
  // Takes ownership at once, so the returns below release the decoded image.
  std::unique_ptr<heif_image, HeifFree> decoded(raw);
  int stride = 0;
  const uint8_t* plane = heif_image_get_plane_readonly(decoded.get(), heif_channel_interleaved, &stride);
  // The copy below relies on the size taken from the handle, so a decoded plane of another size is
  // refused rather than read out of step.
  if (!plane || heif_image_get_width(decoded.get(), heif_channel_interleaved) != w ||
      heif_image_get_height(decoded.get(), heif_channel_interleaved) != hh)
    return fail("libheif answered no interleaved RGB plane of the image's size");
  if (auto s = allocate_pixels(img, limits); !s) return fail(s.error());
  const size_t row_bytes = img.row_bytes();
  // Library rows may be longer than the picture's because of padding, never shorter. The padding
  // is why rows are copied one by one: the source advances by stride, the target by row_bytes.
  if (size_t(stride) < row_bytes) return fail("libheif answered a plane narrower than the image");
  for (uint32_t y = 0; y < img.height; ++y)
    std::memcpy(img.pixels.data() + y * row_bytes, plane + size_t(y) * size_t(stride), row_bytes);
  if (deep) {
    // libheif gives 10- or 12-bit values in 16-bit containers; widen them to
    // the full range so that 16-bit consumers (and the 8-bit conversion) see
    // the true brightness instead of a picture 1/64 as bright.
    const int bits = heif_image_get_bits_per_pixel_range(decoded.get(), heif_channel_interleaved);
    // Values that already fill 16 bits are left alone.
    if (bits > 8 && bits < 16) {
      const uint32_t max_in = (1u << bits) - 1;
      uint16_t* s = img.samples16();
      const size_t n = size_t(img.width) * img.height * img.channels;
      // Scales with rounding to nearest: at 10 bits max_in is 1023, so 1023 becomes 65535 and 512
      // becomes 32800. The clamp keeps a stray larger value from exceeding 65535, and even 15-bit
      // input stays within 32 bits.
      for (size_t i = 0; i < n; ++i) s[i] = uint16_t((std::min<uint32_t>(s[i], max_in) * 65535u + max_in / 2) / max_in);
    }
  }
  take_icc(h, img.icc);
  return img;
}

}  // namespace tarvilo::codecs
