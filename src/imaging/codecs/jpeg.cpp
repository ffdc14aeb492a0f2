// JPEG through libjpeg(-turbo). libjpeg reports errors by calling
// error_exit, which by default prints and ends the process; here it records
// the message and long-jumps back to the decoding call. Everything the jump
// crosses is libjpeg's own C code; our state lives in a heap object that the
// function owns, so no destructor is skipped and the decompressor is always
// destroyed.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <algorithm>

#include <jpeglib.h>
#include <jerror.h>

#include "exif/tiff.h"
#include "imaging/codecs/codecs.h"
#include "imaging/codecs/texts.h"

namespace tarvilo::codecs {
namespace {

struct ErrorMgr {
  jpeg_error_mgr pub;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  char first_warning[JMSG_LENGTH_MAX];
};

[[noreturn]] void on_error(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorMgr*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}
void on_output(j_common_ptr) {}  // warnings and traces never reach stderr
// Counts warnings as libjpeg's own handler does, and keeps the first one's
// text for callers that refuse damaged files.
void on_emit(j_common_ptr cinfo, int level) {
  if (level >= 0) return;
  auto* err = reinterpret_cast<ErrorMgr*>(cinfo->err);
  if (err->pub.num_warnings == 0) (*cinfo->err->format_message)(cinfo, err->first_warning);
  ++err->pub.num_warnings;
}

// A memory source that refuses to invent data: libjpeg's own sources insert
// a fake end-of-image marker (and only warn), which turns a truncated file
// into a picture padded with grey.
// With `pad`, a file cut short inside its scans is decoded as far as it goes
// and the rest comes out grey, as libjpeg's own sources and the web view show
// it; cut inside the headers it still fails (no picture to show).
struct Source {
  jpeg_source_mgr pub;
  ErrorMgr* err;
  bool pad = false;
};
void src_init(j_decompress_ptr) {}
boolean src_fill(j_decompress_ptr cinfo) {
  auto* src = reinterpret_cast<Source*>(cinfo->src);
  if (src->pad && cinfo->global_state >= 202 /* DSTATE_READY: the headers are read */) {
    static const JOCTET kEndOfImage[2] = {0xFF, JPEG_EOI};
    WARNMS(cinfo, JWRN_JPEG_EOF);
    src->pub.next_input_byte = kEndOfImage;
    src->pub.bytes_in_buffer = 2;
    return TRUE;
  }
  std::snprintf(src->err->message, sizeof src->err->message, "%s", texts::kJpegDataEnds.data());
  std::longjmp(src->err->jump, 1);
}
void src_skip(j_decompress_ptr cinfo, long n) {
  auto* src = cinfo->src;
  if (n <= 0) return;
  if (size_t(n) > src->bytes_in_buffer) {
    src->next_input_byte += src->bytes_in_buffer;
    src->bytes_in_buffer = 0;
    src_fill(cinfo);
  }
  src->next_input_byte += n;
  src->bytes_in_buffer -= size_t(n);
}
void src_term(j_decompress_ptr) {}

// A progressive file may hold thousands of tiny scans, each of which costs a
// pass over the whole coefficient buffer: a few kilobytes can then take
// minutes. Real encoders write at most a few dozen; more is refused.
constexpr int kMaxScans = 500;

void on_progress(j_common_ptr cinfo) {
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (d->input_scan_number > kMaxScans) {
    auto* err = reinterpret_cast<ErrorMgr*>(cinfo->err);
    std::snprintf(err->message, sizeof err->message, "JPEG has more than %d scans", kMaxScans);
    std::longjmp(err->jump, 1);
  }
}

struct Decoder {
  jpeg_decompress_struct cinfo{};
  ErrorMgr err{};
  Source src{};
  jpeg_progress_mgr progress{};
  bool created = false;
  Image image;
  ImageInfo info;
  std::vector<uint8_t> row;
  ~Decoder() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

void start(Decoder& d) {
  d.cinfo.err = jpeg_std_error(&d.err.pub);
  d.err.pub.error_exit = on_error;
  d.err.pub.output_message = on_output;
  d.err.pub.emit_message = on_emit;
}

// Runs after setjmp: create, attach the source, keep the ICC segments, read
// the header.
void open(Decoder& d, std::span<const uint8_t> bytes, bool pad = false) {
  jpeg_create_decompress(&d.cinfo);
  d.created = true;
  d.src.pub.init_source = src_init;
  d.src.pub.fill_input_buffer = src_fill;
  d.src.pub.skip_input_data = src_skip;
  d.src.pub.resync_to_restart = jpeg_resync_to_restart;
  d.src.pub.term_source = src_term;
  d.src.pub.next_input_byte = bytes.data();
  d.src.pub.bytes_in_buffer = bytes.size();
  d.src.err = &d.err;
  d.src.pad = pad;
  d.cinfo.src = &d.src.pub;
  d.progress.progress_monitor = on_progress;
  d.cinfo.progress = &d.progress;
  jpeg_save_markers(&d.cinfo, JPEG_APP0 + 2, 0xFFFF);
  jpeg_read_header(&d.cinfo, TRUE);
}

void take_icc(Decoder& d, std::vector<uint8_t>& icc) {
  JOCTET* data = nullptr;
  unsigned int len = 0;
  if (jpeg_read_icc_profile(&d.cinfo, &data, &len) && data) {
    icc.assign(data, data + len);
    std::free(data);
  }
}

bool four_components(const jpeg_decompress_struct& c) {
  return c.jpeg_color_space == JCS_CMYK || c.jpeg_color_space == JCS_YCCK;
}

Status not_jpeg(std::span<const uint8_t> bytes) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02X %02X", bytes.size() > 0 ? bytes[0] : 0, bytes.size() > 1 ? bytes[1] : 0);
  return fail(std::string(texts::kNotJpeg) + (bytes.size() < 2 ? std::string("too few bytes") : std::string(buf)));
}

// Inks to RGB without a colour profile. Adobe (Photoshop) files, the common
// kind, store 255 - ink; files without the Adobe segment store the inks.
void cmyk_row_to_rgb(const uint8_t* in, uint8_t* out, size_t pixels, bool adobe_inverted) {
  for (size_t i = 0; i < pixels; ++i, in += 4, out += 3) {
    const uint32_t c = adobe_inverted ? in[0] : 255 - in[0];
    const uint32_t m = adobe_inverted ? in[1] : 255 - in[1];
    const uint32_t y = adobe_inverted ? in[2] : 255 - in[2];
    const uint32_t k = adobe_inverted ? in[3] : 255 - in[3];
    out[0] = uint8_t((c * k + 127) / 255);
    out[1] = uint8_t((m * k + 127) / 255);
    out[2] = uint8_t((y * k + 127) / 255);
  }
}

}  // namespace

unsigned jpeg_scale_numerator(uint32_t longer, uint32_t target) {
  if (longer / 8 >= target) return 1;
  if (longer / 4 >= target) return 2;
  if (longer / 2 >= target) return 4;
  return 8;
}

Result<ImageInfo> probe_jpeg(std::span<const uint8_t> bytes) {
  if (bytes.size() < 2 || bytes[0] != 0xFF || bytes[1] != 0xD8) return fail(not_jpeg(bytes).error());
  auto owner = std::make_unique<Decoder>();
  Decoder* const d = owner.get();
  start(*d);
  if (setjmp(d->err.jump)) return fail(std::string(d->err.message));
  open(*d, bytes);
  d->info.format = ImageFormat::jpeg;
  d->info.width = d->cinfo.image_width;
  d->info.height = d->cinfo.image_height;
  d->info.components = uint8_t(d->cinfo.num_components);
  d->info.channels = d->cinfo.num_components == 1 ? 1 : 3;
  d->info.bit_depth = 8;
  take_icc(*d, d->info.icc);
  d->info.orientation = exif::read_exif_orientation(bytes);
  return std::move(d->info);
}

Result<Image> decode_jpeg(std::span<const uint8_t> bytes, const JpegDecodeOptions& options) {
  if (bytes.size() < 2 || bytes[0] != 0xFF || bytes[1] != 0xD8) return fail(not_jpeg(bytes).error());
  auto owner = std::make_unique<Decoder>();
  Decoder* const d = owner.get();
  start(*d);
  if (setjmp(d->err.jump)) return fail(std::string(d->err.message));
  open(*d, bytes, options.pad_truncated);
  jpeg_decompress_struct& c = d->cinfo;
  // Progressive files keep coefficients for the whole declared picture,
  // whatever the output scale, so the declared size is checked too.
  if (auto s = check_dimensions(c.image_width, c.image_height, options.limits); !s) return fail(s.error());
  // Without conversion a four-component file asks libjpeg for RGB, which it
  // refuses in jpeg_start_decompress.
  const bool cmyk = four_components(c) && options.convert_inks;
  if (cmyk) c.out_color_space = JCS_CMYK;  // libjpeg turns YCCK into CMYK
  else if (c.jpeg_color_space == JCS_GRAYSCALE && !options.force_rgb) c.out_color_space = JCS_GRAYSCALE;
  else c.out_color_space = JCS_RGB;
  unsigned eighths = options.scale_eighths;
  if (options.cover_size != 0) eighths = jpeg_scale_numerator(std::max(c.image_width, c.image_height), options.cover_size);
  else if (options.scale_rule) eighths = options.scale_rule(c.image_width, c.image_height);
  c.scale_num = eighths == 0 ? 1 : std::min(eighths, 16u);
  c.scale_denom = 8;
  jpeg_calc_output_dimensions(&c);
  Image& img = d->image;
  img.width = c.output_width;
  img.height = c.output_height;
  img.channels = c.out_color_space == JCS_GRAYSCALE ? 1 : 3;
  img.bit_depth = 8;
  std::vector<uint32_t> picked;
  if (options.pick_rows) {
    picked = options.pick_rows(img.width, img.height);
    if (!std::ranges::is_sorted(picked) || (!picked.empty() && picked.back() >= img.height))
      return fail("rows to decode out of order or out of range");
    img.height = static_cast<uint32_t>(picked.size());
  }
  if (auto s = allocate_pixels(img, options.limits); !s) return fail(s.error());
  take_icc(*d, img.icc);
  jpeg_start_decompress(&c);
  if (cmyk) d->row.resize(size_t(c.output_width) * 4);
  const size_t row_bytes = img.row_bytes();
  // Decodes the picture's next row into output row y.
  const auto read_row = [&](size_t y) {
    JSAMPROW target = cmyk ? d->row.data() : img.pixels.data() + y * row_bytes;
    if (jpeg_read_scanlines(&c, &target, 1) != 1) return false;
    if (cmyk && options.ink_row) {
      if (c.saw_Adobe_marker)
        for (uint8_t& v : d->row) v = uint8_t(255 - v);
      options.ink_row(d->row.data(), img.pixels.data() + y * row_bytes, img.width);
    } else if (cmyk) {
      cmyk_row_to_rgb(d->row.data(), img.pixels.data() + y * row_bytes, img.width, c.saw_Adobe_marker);
    }
    return true;
  };
  if (options.pick_rows) {
    for (size_t y = 0; y < picked.size(); ++y) {
      if (y > 0 && picked[y] == picked[y - 1]) {
        std::memcpy(img.pixels.data() + y * row_bytes, img.pixels.data() + (y - 1) * row_bytes, row_bytes);
        continue;
      }
      if (picked[y] > c.output_scanline) jpeg_skip_scanlines(&c, picked[y] - c.output_scanline);
      if (!read_row(y)) break;
    }
  } else {
    while (c.output_scanline < c.output_height)
      if (!read_row(c.output_scanline)) break;
  }
  // Whatever follows the last scan line (trailing markers, a missing end
  // marker) does not change the picture, so by default the decompressor is
  // dropped here instead of reading on to the end-of-image marker.
  if (options.read_to_end) jpeg_finish_decompress(&c);
  if (options.refuse_warnings && d->err.pub.num_warnings > 0) return fail(std::string(d->err.first_warning));
  return std::move(d->image);
}

namespace {

struct Encoder {
  jpeg_compress_struct cinfo{};
  ErrorMgr err{};
  bool created = false;
  unsigned char* mem = nullptr;
  unsigned long mem_size = 0;
  std::vector<uint8_t> app1;
  std::vector<uint8_t> icc;
  const Image* image = nullptr;
  int quality = 75;
  bool progressive = false;
  bool force_baseline = true;
  bool full_chroma = false;
  ~Encoder() {
    if (created) jpeg_destroy_compress(&cinfo);
    std::free(mem);
  }
};

}  // namespace

Result<std::vector<uint8_t>> encode_jpeg(const Image& input, const JpegEncodeOptions& options) {
  if (input.width == 0 || input.height == 0 || input.pixels.size() < input.row_bytes() * input.height)
    return fail(std::string(texts::kImageEmpty));
  if (input.width > JPEG_MAX_DIMENSION || input.height > JPEG_MAX_DIMENSION)
    return fail("Maximum supported image dimension is " + std::to_string(JPEG_MAX_DIMENSION) + " pixels");
  // JPEG holds 8-bit grey or colour: reduce anything else first.
  const Image converted = input.channels == 1 && input.bit_depth == 8 ? Image{} : to_rgb8(input);
  const Image& img = input.channels == 1 && input.bit_depth == 8 ? input : converted;

  auto owner = std::make_unique<Encoder>();
  Encoder* const e = owner.get();
  e->image = &img;
  e->quality = std::clamp(options.quality, 1, 100);
  e->progressive = options.progressive;
  e->force_baseline = options.force_baseline;
  e->full_chroma = options.full_chroma;
  e->icc.assign(options.icc.begin(), options.icc.end());
  if (!options.exif.empty()) {
    e->app1 = {'E', 'x', 'i', 'f', 0, 0};
    e->app1.insert(e->app1.end(), options.exif.begin(), options.exif.end());
    if (e->app1.size() > 65533) return fail("EXIF block too large for one JPEG segment");
  }
  e->cinfo.err = jpeg_std_error(&e->err.pub);
  e->err.pub.error_exit = on_error;
  e->err.pub.output_message = on_output;
  if (setjmp(e->err.jump)) return fail(std::string(e->err.message));
  jpeg_create_compress(&e->cinfo);
  e->created = true;
  jpeg_mem_dest(&e->cinfo, &e->mem, &e->mem_size);
  jpeg_compress_struct& c = e->cinfo;
  const Image& src = *e->image;
  c.image_width = src.width;
  c.image_height = src.height;
  c.input_components = src.channels;
  c.in_color_space = src.channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, e->quality, e->force_baseline ? TRUE : FALSE);
  if (e->full_chroma)
    for (int i = 0; i < c.num_components && i < 3; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
  if (e->progressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  if (!e->app1.empty()) jpeg_write_marker(&c, JPEG_APP0 + 1, e->app1.data(), unsigned(e->app1.size()));
  if (!e->icc.empty()) jpeg_write_icc_profile(&c, e->icc.data(), unsigned(e->icc.size()));
  const size_t row_bytes = src.row_bytes();
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<uint8_t*>(src.pixels.data() + size_t(c.next_scanline) * row_bytes);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  return std::vector<uint8_t>(e->mem, e->mem + e->mem_size);
}

}  // namespace tarvilo::codecs
