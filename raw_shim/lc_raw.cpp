// The LibRaw shim. LibRaw is used only here; everything else calls the C
// functions of lc_raw.h.
#include "lc_raw.h"

#include <libraw/libraw.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

namespace {

// A null buffer or a zero length drops the message, so a caller that wants only the return code
// may pass neither. The "%s" format keeps percent signs in an exception's text from being read as
// conversions.
void write_message(char* err_buf, size_t err_len, const char* text) {
  if (err_buf && err_len > 0) std::snprintf(err_buf, err_len, "%s", text);
}

void write_code(char* err_buf, size_t err_len, int code) { write_message(err_buf, err_len, libraw_strerror(code)); }

// LibRaw's default data-error callback prints to standard error; the program
// keeps standard error quiet, and the failure reaches the caller as a code.
void quiet_data_error(void*, const char*, const int) {}

// The unique_ptr destroys the processor on every return and while an exception unwinds, so the
// failure paths below need no clean-up of their own for it.
std::unique_ptr<LibRaw> new_processor() {
  auto p = std::make_unique<LibRaw>(0);
  p->set_dataerror_handler(quiet_data_error, nullptr);
  return p;
}

int develop(const uint8_t* data, size_t size, int probe_only, void** out_image, uint16_t** out_pixels,
            int* out_width, int* out_height, int* out_colors, size_t* out_sample_count, char* err_buf,
            size_t err_len) {
  auto proc = new_processor();
  // LibRaw reads the buffer only; its interface predates const.
  int code = proc->open_buffer(const_cast<uint8_t*>(data), size);
  // A probe stops before unpack: success says that LibRaw can open the data, not that the pixels
  // decode.
  if (probe_only && code == 0) return 0;
  if (code != 0) {
    write_code(err_buf, err_len, code);
    return -1;
  }
  auto& params = proc->imgdata.params;
  params.output_bps = 16;
  // In LibRaw, 1 selects sRGB as the output colour space; the curve set below has to match it.
  params.output_color = 1;
  params.use_camera_wb = 1;
  params.use_camera_matrix = 1;
  // The pair describes the sRGB tone curve: power 1/2.4 with a linear slope of 12.92 near black.
  // LibRaw's default is the BT.709 curve, so without it the result would not be sRGB.
  params.gamm[0] = 1.0 / 2.4;
  params.gamm[1] = 12.92;
  params.user_qual = 3;
  // LibRaw would otherwise scale brightness by the histogram, and the result would depend on the
  // picture's content.
  params.no_auto_bright = 1;
  // The || stops at the first failing step and leaves its result in code, so dcraw_process does
  // not run after a failed unpack.
  if ((code = proc->unpack()) != 0 || (code = proc->dcraw_process()) != 0) {
    write_code(err_buf, err_len, code);
    return -1;
  }
  int mem_code = 0;
  // The image is a block of its own, not part of the processor, so it outlives proc. From here on
  // a failure must release it before returning.
  libraw_processed_image_t* img = proc->dcraw_make_mem_image(&mem_code);
  if (!img) {
    write_code(err_buf, err_len, mem_code);
    return -1;
  }
  // The byte count must match the dimensions exactly: 6000 x 4000 RGB needs 6000 * 4000 * 3 * 2 =
  // 144,000,000 bytes. The size_t cast comes first so that the product is not computed in int.
  const bool shape_ok = img->type == LIBRAW_IMAGE_BITMAP && img->bits == 16 && (img->colors == 1 || img->colors == 3) &&
                        img->width > 0 && img->height > 0 &&
                        size_t(img->data_size) == size_t(img->colors) * img->width * img->height * 2;
  if (!shape_ok) {
    LibRaw::dcraw_clear_mem(img);
    write_message(err_buf, err_len, "RGB16／モノクロ16bit以外の現像結果です");
    return -1;
  }
  *out_image = img;
  *out_pixels = reinterpret_cast<uint16_t*>(img->data);
  *out_width = img->width;
  *out_height = img->height;
  *out_colors = img->colors;
  *out_sample_count = size_t(img->data_size) / 2;
  return 0;
}

// LibRaw's flip code to the EXIF orientation it stands for.
int exif_orientation(int flip) {
  // LibRaw's flip is a set of bits: 1 mirrors left to right, 2 mirrors top to bottom, 4 swaps the
  // axes. So 3 = 1 + 2 is a half turn, which EXIF also numbers 3, while 5 becomes 8. Anything else
  // is reported as unknown.
  switch (flip) {
    case 0: return 1;
    case 1: return 2;
    case 3: return 3;
    case 2: return 4;
    case 4: return 5;
    case 6: return 6;
    case 7: return 7;
    case 5: return 8;
    default: return 0;
  }
}

// With four components of two bytes each, this caps the copy at 2,000,000,000 bytes.
constexpr uint64_t kMaxRasterPixels = 250'000'000;

// Saturates instead of wrapping: 65536 becomes 65535, where a plain cast would give 0.
uint16_t clamp16(unsigned v) { return v > 65535 ? 65535 : uint16_t(v); }

int decode_raster(const uint8_t* data, size_t size, lc_raw_raster* out, char* err_buf, size_t err_len) {
  auto proc = new_processor();
  int code = proc->open_buffer(const_cast<uint8_t*>(data), size);
  if (code == 0) code = proc->unpack();
  if (code != 0) {
    write_code(err_buf, err_len, code);
    return -1;
  }
  const auto& rd = proc->imgdata.rawdata;
  const auto& s = proc->imgdata.sizes;
  const auto& color = proc->imgdata.color;
  // unpack fills a different buffer depending on the kind of file; the one that is set decides the
  // components per pixel. Floating-point data is in none of these three and ends in the message
  // below.
  int cpp = 0;
  const uint16_t* base = nullptr;
  if (rd.raw_image) {
    cpp = 1;
    base = rd.raw_image;
  } else if (rd.color3_image) {
    cpp = 3;
    base = &rd.color3_image[0][0];
  } else if (rd.color4_image) {
    cpp = 4;
    base = &rd.color4_image[0][0];
  } else {
    write_message(err_buf, err_len, "no integer raw data in the file");
    return -1;
  }
  // raw_pitch counts bytes and covers all components of a row: 4000 unpadded three-component
  // pixels are 24000 bytes, or 12000 samples. That is why the widths compared with it are
  // multiplied by cpp.
  const size_t pitch = s.raw_pitch / 2;  // in samples
  // The visible window with its margins must lie inside the stored rows, or the row copy below
  // would read past LibRaw's buffer.
  if (s.width == 0 || s.height == 0 || size_t(s.left_margin + s.width) * cpp > pitch ||
      size_t(s.top_margin) + s.height > s.raw_height) {
    write_message(err_buf, err_len, "raw data dimensions are inconsistent");
    return -1;
  }
  // A header may declare 65535 x 65535 pixels; the copy below is refused
  // before it is sized from such numbers.
  if (uint64_t(s.width) * s.height > kMaxRasterPixels) {
    char text[128];
    std::snprintf(text, sizeof text, "raw image too large: %u x %u pixels", unsigned(s.width), unsigned(s.height));
    write_message(err_buf, err_len, text);
    return -1;
  }
  const size_t count = size_t(s.width) * s.height * cpp;
  // Allocated with malloc because lc_raw_raster_free releases it with free; a copy is needed since
  // LibRaw's buffer goes away with proc.
  auto* samples = static_cast<uint16_t*>(std::malloc(count * sizeof(uint16_t)));
  if (!samples) {
    write_message(err_buf, err_len, "out of memory for the raw data");
    return -1;
  }
  // Copies the visible area only, row by row. With top_margin 20, left_margin 10, cpp 1 and a
  // pitch of 6000, the first row starts at sample 20 * 6000 + 10 = 120010.
  for (size_t y = 0; y < s.height; ++y) {
    const uint16_t* row = base + (y + s.top_margin) * pitch + size_t(s.left_margin) * cpp;
    std::memcpy(samples + y * s.width * cpp, row, size_t(s.width) * cpp * sizeof(uint16_t));
  }
  *out = lc_raw_raster{};
  // The result is filled in after the last failure check, so a failed return leaves *out as the
  // caller passed it.
  out->width = s.width;
  out->height = s.height;
  out->cpp = cpp;
  for (int c = 0; c < 4; ++c) {
    // LibRaw splits the black level into a common part and a per-channel addition; a common 512
    // with an addition of 3 gives 515.
    out->black[c] = clamp16(color.black + color.cblack[c]);
    out->white[c] = clamp16(color.maximum);
    out->wb[c] = color.cam_mul[c];
  }
  out->orientation = exif_orientation(s.flip);
  out->samples = samples;
  out->sample_count = count;
  return 0;
}

// Turns exceptions into the -1 convention, because none may cross the C interface. The value
// returned by f passes through unchanged, with any message f has already written.
template <class F>
int guarded(char* err_buf, size_t err_len, F&& f) {
  try {
    return f();
  } catch (const std::exception& e) {
    write_message(err_buf, err_len, e.what());
  } catch (...) {
    write_message(err_buf, err_len, "LibRaw現像に失敗しました");
  }
  return -1;
}

}  // namespace

extern "C" int lc_raw_process(const uint8_t* data, size_t size, int probe_only, void** out_image,
                              uint16_t** out_pixels, int* out_width, int* out_height, int* out_colors,
                              size_t* out_sample_count, char* err_buf, size_t err_len) {
  return guarded(err_buf, err_len, [&] {
    return develop(data, size, probe_only, out_image, out_pixels, out_width, out_height, out_colors,
                   out_sample_count, err_buf, err_len);
  });
}

// Takes the pointer given in *out_image, not *out_pixels, which points past the start of the
// block.
extern "C" void lc_raw_free(void* image) {
  if (image) LibRaw::dcraw_clear_mem(static_cast<libraw_processed_image_t*>(image));
}

extern "C" int lc_raw_decode_raster(const uint8_t* data, size_t size, lc_raw_raster* out, char* err_buf,
                                    size_t err_len) {
  return guarded(err_buf, err_len, [&] { return decode_raster(data, size, out, err_buf, err_len); });
}

// Clearing the pointer makes a second call on the same raster harmless, as free accepts null. The
// struct itself stays with the caller.
extern "C" void lc_raw_raster_free(lc_raw_raster* raster) {
  if (!raster) return;
  std::free(raster->samples);
  raster->samples = nullptr;
  raster->sample_count = 0;
}
