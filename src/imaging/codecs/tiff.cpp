// TIFF through libtiff, read from memory. Messages go to per-handle handlers
// (TIFFOpenOptions), never to stderr; the last error is the answer.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include <tiffio.h>

#include "exif/tiff.h"
#include "imaging/codecs/codecs.h"
#include "imaging/codecs/texts.h"

namespace tarvilo::codecs {
namespace {

// Reads TIFF data from memory through libtiff, either as tags only for the probe or as a full
// picture. MemFile stands in for the file: the callbacks read from it and the error handler leaves
// its latest message there. After opening, layout_of collects the tags and direct_layout picks the
// path: plain grey or RGB is read by scan line or tile in its own depth, the rest goes through the
// 8-bit RGBA interface. libtiff reports failure by return value, so each step checks its result
// and takes the text from MemFile.
struct MemFile {
  std::span<const uint8_t> bytes;
  uint64_t pos = 0;
  std::string error;
};

tmsize_t mem_read(thandle_t h, void* buf, tmsize_t size) {
  auto* f = static_cast<MemFile*>(h);
  // mem_seek may set a position beyond the end, so this test also keeps the subtraction below from
  // wrapping. At the end a read is merely short: 20 bytes asked at position 90 of 100 give 10.
  if (size <= 0 || f->pos >= f->bytes.size()) return 0;
  const uint64_t n = std::min<uint64_t>(uint64_t(size), f->bytes.size() - f->pos);
  std::memcpy(buf, f->bytes.data() + f->pos, size_t(n));
  f->pos += n;
  return tmsize_t(n);
}
tmsize_t mem_write(thandle_t, void*, tmsize_t) { return 0; }
toff_t mem_seek(thandle_t h, toff_t off, int whence) {
  auto* f = static_cast<MemFile*>(h);
  uint64_t base = whence == SEEK_CUR ? f->pos : whence == SEEK_END ? f->bytes.size() : 0;
  const uint64_t target = base + off;  // libtiff passes offsets as unsigned
  if (target < base && whence != SEEK_SET) return toff_t(-1);
  f->pos = target;
  return f->pos;
}
// The bytes belong to the caller, so closing has nothing to release.
int mem_close(thandle_t) { return 0; }
toff_t mem_size(thandle_t h) { return static_cast<MemFile*>(h)->bytes.size(); }
int mem_map(thandle_t h, void** base, toff_t* size) {
  auto* f = static_cast<MemFile*>(h);
  *base = const_cast<uint8_t*>(f->bytes.data());
  *size = f->bytes.size();
  return 1;
}
void mem_unmap(thandle_t, void*, toff_t) {}

// Each message replaces the one before, and text beyond 511 characters is cut. Control returns to
// libtiff, which then fails the call that was running.
int on_error(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  char buf[512];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  auto* f = static_cast<MemFile*>(user);
  f->error = module && *module ? std::string(module) + ": " + buf : std::string(buf);
  return 1;  // handled: the global handler is not called
}
// Returning 1 marks the warning as handled, so it goes no further.
int on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// The process-wide handlers are silenced once as well: libtiff calls them
// for messages that have no handle yet in some versions.
void silence_global_handlers() {
  // The handlers are shared by the whole process, so concurrent first calls must not set them at
  // the same time.
  static std::once_flag once;
  std::call_once(once, [] {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
  });
}

struct TiffCloser {
  void operator()(TIFF* t) const { TIFFClose(t); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

struct OptionsFree {
  void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};

// libtiff keeps the address of file for both input and messages, so file must outlive the returned
// handle and must not move. The options are only needed during the open call and are freed on
// return.
Result<TiffPtr> open_tiff(MemFile& file) {
  silence_global_handlers();
  std::unique_ptr<TIFFOpenOptions, OptionsFree> opts(TIFFOpenOptionsAlloc());
  TIFFOpenOptionsSetErrorHandlerExtR(opts.get(), on_error, &file);
  TIFFOpenOptionsSetWarningHandlerExtR(opts.get(), on_warning, &file);
  // No single allocation inside libtiff beyond 1 GiB (strip and tile buffers
  // of absurd declared sizes).
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts.get(), tmsize_t(1) << 30);
  // The m in the mode turns memory mapping off, so libtiff fetches its data through mem_read.
  TIFF* t = TIFFClientOpenExt("memory", "rm", &file, mem_read, mem_write, mem_seek, mem_close, mem_size, mem_map,
                              mem_unmap, opts.get());
  if (!t) return fail(file.error.empty() ? std::string("Cannot open TIFF data") : file.error);
  return TiffPtr(t);
}

std::string lib_error(const MemFile& f, std::string_view fallback) {
  return f.error.empty() ? std::string(fallback) : f.error;
}

struct Layout {
  uint32_t width = 0, height = 0;
  uint16_t samples = 1, bits = 8, photometric = PHOTOMETRIC_MINISBLACK, planar = PLANARCONFIG_CONTIG;
  uint16_t compression = COMPRESSION_NONE;
  bool tiled = false;
};

// A missing tag yields the TIFF default, so absent BitsPerSample gives 1 and not the 8 in Layout.
// Photometric has no such default and is set by hand. Width and height stay 0 when absent, which
// decode_tiff has refused by check_dimensions.
Layout layout_of(TIFF* t) {
  Layout l;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &l.width);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &l.height);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &l.samples);
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &l.bits);
  if (!TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &l.photometric)) l.photometric = PHOTOMETRIC_MINISBLACK;
  TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &l.planar);
  TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &l.compression);
  l.tiled = TIFFIsTiled(t);
  return l;
}

// Layouts read directly in their own depth: grey or RGB, with at most one
// extra (alpha) sample, contiguous, 8 or 16 bits.
bool direct_layout(const Layout& l) {
  if (l.planar != PLANARCONFIG_CONTIG || (l.bits != 8 && l.bits != 16)) return false;
  if (l.photometric == PHOTOMETRIC_MINISBLACK) return l.samples == 1 || l.samples == 2;
  if (l.photometric == PHOTOMETRIC_RGB) return l.samples == 3 || l.samples == 4;
  return false;
}

// The data stays owned by the TIFF handle, so it is copied while the handle is open.
void take_icc(TIFF* t, std::vector<uint8_t>& icc) {
  uint32_t len = 0;
  void* data = nullptr;
  if (TIFFGetField(t, TIFFTAG_ICCPROFILE, &len, &data) && data && len) {
    const auto* p = static_cast<const uint8_t*>(data);
    icc.assign(p, p + len);
  }
}

Status read_scanlines(TIFF* t, MemFile& f, Image& img) {
  const size_t row_bytes = img.row_bytes();
  // TIFFReadScanline fills a whole scan line by libtiff's reckoning, so a size other than ours
  // could overrun the last row. 100 RGB pixels of 16 bits must give 600.
  if (uint64_t(TIFFScanlineSize64(t)) != row_bytes) return fail(std::string(texts::kTiffUnsupportedLayout) + "scan line size");
  // Rows are requested in ascending order because compressed strips can only be decoded forwards.
  for (uint32_t y = 0; y < img.height; ++y)
    if (TIFFReadScanline(t, img.pixels.data() + size_t(y) * row_bytes, y, 0) < 0)
      return fail(lib_error(f, "Read error on scan line " + std::to_string(y)));
  return ok();
}

Status read_tiles(TIFF* t, MemFile& f, Image& img) {
  uint32_t tw = 0, th = 0;
  TIFFGetField(t, TIFFTAG_TILEWIDTH, &tw);
  TIFFGetField(t, TIFFTAG_TILELENGTH, &th);
  // A zero step would keep the loops below from ever advancing.
  if (tw == 0 || th == 0) return fail(std::string(texts::kTiffUnsupportedLayout) + "tile size 0");
  const size_t px = size_t(img.channels) * img.bytes_per_sample();
  const uint64_t tile_bytes = uint64_t(tw) * th * px;
  // TIFFReadTile writes a full tile, so the buffer must match libtiff's own size; the upper bound
  // equals the allocation cap set in open_tiff.
  if (uint64_t(TIFFTileSize64(t)) != tile_bytes || tile_bytes > (uint64_t(1) << 30))
    return fail(std::string(texts::kTiffUnsupportedLayout) + "tile size");
  std::vector<uint8_t> tile(static_cast<size_t>(tile_bytes));
  for (uint32_t y0 = 0; y0 < img.height; y0 += th)
    for (uint32_t x0 = 0; x0 < img.width; x0 += tw) {
      if (TIFFReadTile(t, tile.data(), x0, y0, 0, 0) < 0)
        return fail(lib_error(f, "Read error on tile at " + std::to_string(x0) + "," + std::to_string(y0)));
      // Tiles at the right and bottom edges are stored at full size but only partly used. In a
      // picture 600 wide with tiles of 256, the tile at x0 = 512 supplies 88 columns, while its
      // rows still lie tw pixels apart.
      const uint32_t rows = std::min(th, img.height - y0), cols = std::min(tw, img.width - x0);
      for (uint32_t r = 0; r < rows; ++r)
        std::memcpy(img.pixels.data() + (size_t(y0 + r) * img.width + x0) * px, tile.data() + size_t(r) * tw * px,
                    size_t(cols) * px);
    }
  return ok();
}

// Everything else goes through libtiff's RGBA interface (8-bit). Its
// requested orientation is set to the file's own so that it flips nothing:
// the stored order is what the caller gets.
Status read_rgba(TIFF* t, MemFile& f, Image& img, const DecodeLimits& limits) {
  char emsg[1024] = {};
  if (!TIFFRGBAImageOK(t, emsg)) return fail(std::string(texts::kTiffUnsupportedLayout) + emsg);
  TIFFRGBAImage rgba{};
  if (!TIFFRGBAImageBegin(&rgba, t, 0, emsg)) return fail(lib_error(f, emsg));
  rgba.req_orientation = rgba.orientation;
  const bool alpha = rgba.alpha != 0;
  img.channels = alpha ? 4 : 3;
  img.bit_depth = 8;
  std::vector<uint32_t> raster;
  // Checked before the raster is sized, since that takes 4 bytes per pixel on top of the picture:
  // 1 GB at the default cap. No destructor covers rgba, so this early return has to end it.
  if (auto s = check_dimensions(img.width, img.height, limits); !s) {
    TIFFRGBAImageEnd(&rgba);
    return s;
  }
  raster.resize(size_t(img.width) * img.height);
  const int got = TIFFRGBAImageGet(&rgba, raster.data(), img.width, img.height);
  // Ends before the result is tested, so that both outcomes release it.
  TIFFRGBAImageEnd(&rgba);
  if (!got) return fail(lib_error(f, "Cannot read TIFF image"));
  if (auto s = allocate_pixels(img, limits); !s) return s;
  // With the requested orientation equal to the file's, libtiff fills the
  // raster in stored row order (its bottom-up default comes from asking for
  // ORIENTATION_BOTLEFT).
  for (uint32_t y = 0; y < img.height; ++y) {
    const uint32_t* src = raster.data() + size_t(y) * img.width;
    uint8_t* dst = img.pixels.data() + size_t(y) * img.row_bytes();
    for (uint32_t x = 0; x < img.width; ++x) {
      // The macros take red from the lowest byte and alpha from the highest, whatever the
      // machine's byte order: 0xFF102030 gives R 0x30, G 0x20, B 0x10, A 0xFF.
      const uint32_t p = src[x];
      *dst++ = uint8_t(TIFFGetR(p));
      *dst++ = uint8_t(TIFFGetG(p));
      *dst++ = uint8_t(TIFFGetB(p));
      if (alpha) *dst++ = uint8_t(TIFFGetA(p));
    }
  }
  return ok();
}

}  // namespace

Result<ImageInfo> probe_tiff(std::span<const uint8_t> bytes) {
  MemFile file;
  file.bytes = bytes;
  auto t = open_tiff(file);
  if (!t) return fail(std::move(t).error());
  const Layout l = layout_of(t->get());
  ImageInfo info;
  info.format = ImageFormat::tiff;
  info.width = l.width;
  info.height = l.height;
  // Capped so that the narrowing cannot wrap: 300 samples are reported as 255, not 44.
  info.components = uint8_t(std::min<uint16_t>(l.samples, 255));
  if (direct_layout(l)) {
    info.channels = uint8_t(l.samples);
    info.bit_depth = uint8_t(l.bits);
  } else {
    // Stays 0 when the tag is missing, which gives 3 channels; plain four-ink CMYK is therefore
    // reported as 3.
    uint16_t extra = 0;
    uint16_t* kinds = nullptr;
    TIFFGetField(t->get(), TIFFTAG_EXTRASAMPLES, &extra, &kinds);
    info.channels = extra > 0 ? 4 : 3;
    info.bit_depth = 8;
  }
  take_icc(t->get(), info.icc);
  info.orientation = exif::read_exif_orientation(bytes);
  return info;
}

Result<Image> decode_tiff(std::span<const uint8_t> bytes, const DecodeLimits& limits) {
  // Declared before the handle so that it is destroyed after TIFFClose, which still uses it.
  MemFile file;
  file.bytes = bytes;
  auto t = open_tiff(file);
  if (!t) return fail(std::move(t).error());
  TIFF* tif = t->get();
  Layout l = layout_of(tif);
  Image img;
  img.width = l.width;
  img.height = l.height;
  if (auto s = check_dimensions(img.width, img.height, limits); !s) return fail(s.error());
  // Names the compression scheme in the refusal when this build of libtiff has no codec for it,
  // before any pixel memory is allocated.
  if (l.compression != COMPRESSION_NONE && !TIFFIsCODECConfigured(l.compression))
    return fail(std::string(texts::kTiffUnsupportedLayout) + "compression " + std::to_string(l.compression));
  // JPEG-compressed YCbCr data is converted to RGB by libtiff's JPEG codec.
  if (l.compression == COMPRESSION_JPEG && l.photometric == PHOTOMETRIC_YCBCR) {
    // Must come before the size queries in the read functions, because this mode changes the scan
    // line and tile sizes libtiff reports. The local photometric is changed to match, so that
    // direct_layout accepts the picture as RGB.
    TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    l.photometric = PHOTOMETRIC_RGB;
  }
  Status read;
  if (direct_layout(l)) {
    img.channels = uint8_t(l.samples);
    img.bit_depth = uint8_t(l.bits);
    if (auto s = allocate_pixels(img, limits); !s) return fail(s.error());
    read = l.tiled ? read_tiles(tif, file, img) : read_scanlines(tif, file, img);
  } else if (l.bits != 1 && l.bits != 2 && l.bits != 4 && l.bits != 8 && l.bits != 16) {
    return fail(std::string(texts::kTiffUnsupportedLayout) + std::to_string(l.bits) + " bits per sample");
  } else {
    read = read_rgba(tif, file, img, limits);
  }
  if (!read) return fail(read.error());
  take_icc(tif, img.icc);
  return img;
}

}  // namespace tarvilo::codecs
