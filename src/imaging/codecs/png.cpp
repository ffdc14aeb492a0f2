// PNG through libpng. Errors long-jump back to the calling function (the
// jump crosses only libpng's C frames); warnings are dropped so nothing
// reaches stderr.
#include <bit>
#include <csetjmp>
#include <cstring>
#include <memory>

#include <png.h>

#include "exif/tiff.h"
#include "imaging/codecs/codecs.h"
#include "imaging/codecs/texts.h"

namespace tarvilo::codecs {
namespace {

// Decodes PNG data held in memory into Image or ImageInfo and encodes an Image back to PNG bytes,
// with libpng doing the format work. Both readers check the signature, create the handles, arm
// setjmp, read the header and run set_transforms; the probe stops there, while the decoder goes on
// to the rows. Getters called after set_transforms describe the converted pixels, not the stored
// ones. Handles and buffers live in a heap object owned by the calling function, so an error jump
// leaves them for its destructor to release.
struct ReadState {
  std::span<const uint8_t> bytes;
  size_t pos = 0;
  std::string message;
};

// The error pointer is the std::string given at creation, which lets reader and writer share this
// handler. The text is copied before the jump because it may sit in a stack frame that the jump
// discards. libpng requires that this function does not return.
[[noreturn]] void on_error(png_structp png, png_const_charp msg) {
  auto* state = static_cast<std::string*>(png_get_error_ptr(png));
  *state = msg ? msg : "libpng error";
  png_longjmp(png, 1);
}
void on_warning(png_structp, png_const_charp) {}

void read_bytes(png_structp png, png_bytep out, png_size_t len) {
  auto* s = static_cast<ReadState*>(png_get_io_ptr(png));
  // Comparing with the bytes left avoids a sum that could wrap. With 100 bytes and pos at 96, a
  // request for 8 exceeds the 4 left and ends in png_error, which does not return, so pos never
  // passes the end.
  if (len > s->bytes.size() - s->pos) png_error(png, texts::kPngDataEnds.data());
  std::memcpy(out, s->bytes.data() + s->pos, len);
  s->pos += len;
}

// libpng keeps the addresses of state and its message, so a Reader must stay where it is once
// create has run.
struct Reader {
  ReadState state;
  png_structp png = nullptr;
  png_infop info = nullptr;
  Image image;
  ImageInfo probe;
  std::vector<png_bytep> rows;
  ~Reader() {
    if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  }
};

bool create(Reader& r) {
  r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r.state.message, on_error, on_warning);
  if (!r.png) return false;
  r.info = png_create_info_struct(r.png);
  if (!r.info) return false;
  png_set_read_fn(r.png, &r.state, read_bytes);
  // Ancillary chunks are capped too (text, profiles): 16 MiB each.
  png_set_chunk_malloc_max(r.png, 16u << 20);
  return true;
}

// Transformations that bring every PNG to grey/grey+alpha/RGB/RGBA at 8 or
// 16 bits, then the sizes libpng will deliver.
void set_transforms(Reader& r) {
  png_structp png = r.png;
  png_infop info = r.info;
  const int type = png_get_color_type(png, info);
  const int depth = png_get_bit_depth(png, info);
  if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  // Samples are scaled to the full range, not just widened: a 2-bit grey value of 2 becomes 170.
  if (type == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  // PNG stores 16-bit samples with the high byte first, whereas Image holds them as native
  // uint16_t.
  if (depth == 16 && std::endian::native == std::endian::little) png_set_swap(png);
  // Has to precede png_read_update_info so that png_read_image merges the passes of an interlaced
  // file into whole rows.
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
}

void take_icc(Reader& r, std::vector<uint8_t>& icc) {
  png_charp name = nullptr;
  int compression = 0;
  png_bytep profile = nullptr;
  png_uint_32 len = 0;
  // The profile memory belongs to the info struct, hence the copy; without a profile icc is left
  // as it was.
  if (png_get_iCCP(r.png, r.info, &name, &compression, &profile, &len) && profile) icc.assign(profile, profile + len);
}

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// Success means that the signature matches, despite the name. The length is tested first so that
// memcmp cannot read past a short input.
Status not_png(std::span<const uint8_t> bytes) {
  if (bytes.size() < 8 || std::memcmp(bytes.data(), kSignature, 8) != 0) return fail("Not a PNG file");
  return ok();
}

}  // namespace

Result<ImageInfo> probe_png(std::span<const uint8_t> bytes) {
  if (auto s = not_png(bytes); !s) return fail(s.error());
  auto owner = std::make_unique<Reader>();
  Reader* const r = owner.get();
  r->state.bytes = bytes;
  if (!create(*r)) return fail("libpng could not be initialised");
  // A libpng error in any call below comes back here. The pointer r is set before setjmp and not
  // changed later, so it still holds its value after the jump.
  if (setjmp(png_jmpbuf(r->png))) return fail(r->state.message);
  png_read_info(r->png, r->info);
  // The probe applies the same conversions as decode_png, so a 4-bit palette file without
  // transparency is reported as 3 channels of 8 bits.
  set_transforms(*r);
  r->probe.format = ImageFormat::png;
  r->probe.width = png_get_image_width(r->png, r->info);
  r->probe.height = png_get_image_height(r->png, r->info);
  r->probe.channels = png_get_channels(r->png, r->info);
  r->probe.bit_depth = png_get_bit_depth(r->png, r->info) == 16 ? 16 : 8;
  r->probe.components = r->probe.channels;
  take_icc(*r, r->probe.icc);
  r->probe.orientation = exif::read_exif_orientation(bytes);
  return std::move(r->probe);
}

Result<Image> decode_png(std::span<const uint8_t> bytes, const DecodeLimits& limits) {
  if (auto s = not_png(bytes); !s) return fail(s.error());
  auto owner = std::make_unique<Reader>();
  Reader* const r = owner.get();
  r->state.bytes = bytes;
  if (!create(*r)) return fail("libpng could not be initialised");
  if (setjmp(png_jmpbuf(r->png))) return fail(r->state.message);
  // libpng's own cap (1,000,000 per side by default) is kept; ours applies to
  // the product.
  png_read_info(r->png, r->info);
  Image& img = r->image;
  img.width = png_get_image_width(r->png, r->info);
  img.height = png_get_image_height(r->png, r->info);
  if (auto s = check_dimensions(img.width, img.height, limits); !s) return fail(s.error());
  set_transforms(*r);
  img.channels = png_get_channels(r->png, r->info);
  img.bit_depth = png_get_bit_depth(r->png, r->info) == 16 ? 16 : 8;
  // libpng writes its own row size through the row pointers, so it must equal ours or rows would
  // overlap or run past the buffer. 100 RGBA pixels of 16 bits give 800 bytes on both sides.
  if (img.channels < 1 || img.channels > 4 || png_get_rowbytes(r->png, r->info) != img.row_bytes())
    return fail("PNG layout not supported");
  if (auto s = allocate_pixels(img, limits); !s) return fail(s.error());
  r->rows.resize(img.height);
  // These pointers lead into img.pixels, which must not be resized before png_read_image has
  // finished.
  for (uint32_t y = 0; y < img.height; ++y) r->rows[y] = img.pixels.data() + size_t(y) * img.row_bytes();
  png_read_image(r->png, r->rows.data());
  take_icc(*r, img.icc);
  return std::move(r->image);
}

namespace {

struct Writer {
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::string message;
  std::vector<uint8_t> out;
  std::vector<uint8_t> row;
  ~Writer() {
    if (png) png_destroy_write_struct(&png, info ? &info : nullptr);
  }
};

void write_bytes(png_structp png, png_bytep data, png_size_t len) {
  auto* w = static_cast<Writer*>(png_get_io_ptr(png));
  w->out.insert(w->out.end(), data, data + len);
}
void flush_nothing(png_structp) {}

}  // namespace

Result<std::vector<uint8_t>> encode_png(const Image& img, const PngEncodeOptions& options) {
  if (img.width == 0 || img.height == 0 || img.pixels.size() < img.row_bytes() * img.height)
    return fail(std::string(texts::kImageEmpty));
  if (img.channels < 1 || img.channels > 4 || (img.bit_depth != 8 && img.bit_depth != 16))
    return fail("PNG encoder takes 1 to 4 channels of 8 or 16 bits");
  auto owner = std::make_unique<Writer>();
  Writer* const w = owner.get();
  w->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &w->message, on_error, on_warning);
  if (!w->png) return fail("libpng could not be initialised");
  w->info = png_create_info_struct(w->png);
  if (!w->info) return fail("libpng could not be initialised");
  if (setjmp(png_jmpbuf(w->png))) return fail(w->message);
  png_set_write_fn(w->png, w, write_bytes, flush_nothing);
  // A profile that does not fit the picture (an RGB profile on grey pixels)
  // is left out with a warning instead of failing the whole picture.
  png_set_benign_errors(w->png, 1);
  static constexpr int kTypes[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                   PNG_COLOR_TYPE_RGB_ALPHA};
  // The checks above keep the index within 0..3; 2 channels pick grey with alpha.
  png_set_IHDR(w->png, w->info, img.width, img.height, img.bit_depth, kTypes[img.channels - 1], PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // A negative level keeps libpng's default, and one above 9 is lowered to 9.
  if (options.compression_level >= 0) png_set_compression_level(w->png, std::min(options.compression_level, 9));
  if (options.sub_filter_only) png_set_filter(w->png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  if (!options.icc.empty())
    png_set_iCCP(w->png, w->info, "ICC profile", PNG_COMPRESSION_TYPE_BASE, options.icc.data(),
                 png_uint_32(options.icc.size()));
  png_write_info(w->png, w->info);
  // Comes after png_write_info because png_set_swap only acts once libpng knows the depth is 16,
  // which it learns while writing the header.
  if (img.bit_depth == 16 && std::endian::native == std::endian::little) png_set_swap(w->png);
  const size_t row_bytes = img.row_bytes();
  for (uint32_t y = 0; y < img.height; ++y)
    png_write_row(w->png, const_cast<png_bytep>(img.pixels.data() + size_t(y) * row_bytes));
  // Writes the closing IEND chunk, without which the file is incomplete.
  png_write_end(w->png, w->info);
  return std::move(w->out);
}

}  // namespace tarvilo::codecs
