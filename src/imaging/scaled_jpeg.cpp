#include "imaging/scaled_jpeg.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>
#include <jerror.h>

#include "imaging/codecs/image.h"

namespace tarvilo {

namespace {

// Decoded outputs above this many pixels are refused before allocation: a
// header may declare up to 65500 x 65500.
constexpr uint64_t kMaxOutputPixels = codecs::kDefaultMaxPixels;

struct ErrorManager {
  jpeg_error_mgr pub;
  jmp_buf jump;
  bool data_ended = false;
};

[[noreturn]] void on_error(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  std::longjmp(err->jump, 1);
}
void on_message(j_common_ptr) {}
// libjpeg pads a picture whose data ends early with grey and calls it a
// warning; a cut file is a failure here, as in the full decoder.
void on_emit(j_common_ptr cinfo, int level) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  if (level < 0) {
    ++err->pub.num_warnings;
    if (err->pub.msg_code == JWRN_JPEG_EOF) err->data_ended = true;
  }
}

// A progressive file may hold thousands of tiny scans, each a pass over the
// whole coefficient buffer: a few kilobytes could then take minutes. Real
// encoders write a few dozen; the full decoder refuses the same files.
constexpr int kMaxScans = 500;

void on_progress(j_common_ptr cinfo) {
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (d->input_scan_number > kMaxScans) std::longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->jump, 1);
}

// Everything between setjmp and a longjmp lives in this frame or in the
// caller-provided output, and none of it has a destructor that a jump could
// skip; the decompressor is destroyed on every path.
bool decode_into(std::span<const uint8_t> jpeg, uint32_t target, Rgb8Image& out, bool strict = false) {
  jpeg_decompress_struct cinfo{};
  ErrorManager err{};
  jpeg_progress_mgr progress{};
  progress.progress_monitor = on_progress;
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = on_error;
  err.pub.output_message = on_message;
  err.pub.emit_message = on_emit;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  cinfo.progress = &progress;
  jpeg_mem_src(&cinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  // The declared size is checked before anything is sized from it.
  if (uint64_t(cinfo.image_width) * cinfo.image_height > kMaxOutputPixels) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  const uint32_t longer = std::max(cinfo.image_width, cinfo.image_height);
  // The soundness check keeps the file's own colour space, so a CMYK JPEG
  // counts as sound too.
  if (!strict) cinfo.out_color_space = JCS_RGB;
  cinfo.scale_num = unsigned(jpeg_scale_numerator(longer, target));
  cinfo.scale_denom = 8;
  jpeg_calc_output_dimensions(&cinfo);
  if (uint64_t(cinfo.output_width) * cinfo.output_height > kMaxOutputPixels) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_start_decompress(&cinfo);
  if (!strict && cinfo.output_components != 3) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  out.width = cinfo.output_width;
  out.height = cinfo.output_height;
  const size_t stride = size_t(out.width) * size_t(cinfo.output_components);
  out.pixels.resize(stride * out.height);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out.pixels.data() + size_t(cinfo.output_scanline) * stride;
    if (jpeg_read_scanlines(&cinfo, &row, 1) != 1) {
      jpeg_destroy_decompress(&cinfo);
      return false;
    }
  }
  const bool finished = jpeg_finish_decompress(&cinfo);
  const bool warned = err.pub.num_warnings > 0;
  jpeg_destroy_decompress(&cinfo);
  return finished && !err.data_ended && !(strict && warned);
}

}  // namespace

int jpeg_scale_numerator(uint32_t longer, uint32_t target) {
  if (longer / 8 >= target) return 1;
  if (longer / 4 >= target) return 2;
  if (longer / 2 >= target) return 4;
  return 8;
}

bool jpeg_decodes_cleanly(std::span<const uint8_t> jpeg) {
  if (jpeg.size() < 2 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return false;
  Rgb8Image out;
  return decode_into(jpeg, 1, out, true);
}

std::optional<Rgb8Image> decode_jpeg_scaled(std::span<const uint8_t> jpeg, uint32_t target) {
  if (jpeg.size() < 2 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return std::nullopt;
  Rgb8Image out;
  if (!decode_into(jpeg, target, out)) return std::nullopt;
  if (out.pixels.size() < size_t(out.width) * out.height * 3) return std::nullopt;
  return out;
}

}  // namespace tarvilo
