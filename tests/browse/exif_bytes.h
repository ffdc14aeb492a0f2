// Byte-exact TIFF/EXIF headers for the capture-time tests and the folder
// trees: each case needs control over types, counts and byte order that a
// whole-photo generator does not give, and the scan never decodes pixels.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/files.h"

namespace tarvilo::testing {

using Bytes = std::vector<uint8_t>;

struct TiffField {
  uint16_t tag = 0;
  uint16_t type = 2;
  uint32_t count = 0;
  Bytes value;  // count * type size bytes
};

// An ASCII field; count covers the text and its terminating zero unless
// `count` is given.
inline TiffField ascii_field(uint16_t tag, const std::string& text, std::optional<uint32_t> count = std::nullopt) {
  TiffField f{tag, 2, 0, Bytes(text.begin(), text.end())};
  f.value.push_back(0);
  f.count = count.value_or(static_cast<uint32_t>(f.value.size()));
  f.value.resize(f.count, 0);
  return f;
}

struct TiffLayout {
  bool big_endian = false;
  std::vector<TiffField> ifd0;
  std::vector<TiffField> exif;       // the Exif IFD; a pointer in IFD0 names it
  uint16_t exif_pointer_type = 4;    // LONG; 13 (IFD) must not be followed
};

class ByteWriter {
 public:
  explicit ByteWriter(bool big) : big_(big) {}
  Bytes bytes;
  void u16(uint16_t v) {
    if (big_) bytes.insert(bytes.end(), {uint8_t(v >> 8), uint8_t(v)});
    else bytes.insert(bytes.end(), {uint8_t(v), uint8_t(v >> 8)});
  }
  void u32(uint32_t v) {
    if (big_) bytes.insert(bytes.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
    else bytes.insert(bytes.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
  }

 private:
  bool big_;
};

// Header, IFD0, the Exif IFD, then every value longer than 4 bytes.
inline Bytes tiff_bytes(const TiffLayout& layout) {
  std::vector<TiffField> ifd0 = layout.ifd0;
  const bool has_exif = !layout.exif.empty();
  if (has_exif) ifd0.push_back(TiffField{34665, layout.exif_pointer_type, 1, Bytes(4, 0)});
  const uint32_t ifd0_off = 8;
  const uint32_t exif_off = ifd0_off + 2 + 12 * uint32_t(ifd0.size()) + 4;
  uint32_t value_off = exif_off + (has_exif ? 2 + 12 * uint32_t(layout.exif.size()) + 4 : 0);
  ByteWriter w(layout.big_endian);
  Bytes values;
  auto entries = [&](const std::vector<TiffField>& fields) {
    w.u16(uint16_t(fields.size()));
    for (const TiffField& f : fields) {
      w.u16(f.tag);
      w.u16(f.type);
      w.u32(f.count);
      if (f.tag == 34665 && has_exif && &fields == &ifd0) {
        w.u32(exif_off);
      } else if (f.value.size() <= 4) {
        Bytes inline_value = f.value;
        inline_value.resize(4, 0);
        w.bytes.insert(w.bytes.end(), inline_value.begin(), inline_value.end());
      } else {
        w.u32(value_off + uint32_t(values.size()));
        values.insert(values.end(), f.value.begin(), f.value.end());
        if (values.size() % 2) values.push_back(0);
      }
    }
    w.u32(0);  // no next IFD
  };
  w.bytes = layout.big_endian ? Bytes{'M', 'M', 0, 42} : Bytes{'I', 'I', 42, 0};
  w.u32(ifd0_off);
  entries(ifd0);
  if (has_exif) entries(layout.exif);
  w.bytes.insert(w.bytes.end(), values.begin(), values.end());
  return w.bytes;
}

// A JPEG header: SOI, an optional APP1 "Exif" segment, a JFIF APP0 and EOI.
// The scan reads only headers, so no image data is needed.
inline Bytes jpeg_bytes(const std::optional<Bytes>& tiff) {
  Bytes out{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0};
  if (tiff) {
    const size_t len = 2 + 6 + tiff->size();
    out.insert(out.end(), {0xFF, 0xE1, uint8_t(len >> 8), uint8_t(len), 'E', 'x', 'i', 'f', 0, 0});
    out.insert(out.end(), tiff->begin(), tiff->end());
  }
  out.insert(out.end(), {0xFF, 0xD9});
  return out;
}

// PNG signature and an eXIf chunk (CRC left zero: readers of EXIF skip it).
inline Bytes png_bytes(const Bytes& tiff) {
  Bytes out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  const uint32_t n = uint32_t(tiff.size());
  out.insert(out.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n), 'e', 'X', 'I', 'f'});
  out.insert(out.end(), tiff.begin(), tiff.end());
  out.insert(out.end(), {0, 0, 0, 0, 0, 0, 0, 0, 'I', 'E', 'N', 'D', 0, 0, 0, 0});
  return out;
}

// A RIFF/WebP container holding only an EXIF chunk.
inline Bytes webp_bytes(const Bytes& tiff) {
  const uint32_t n = uint32_t(tiff.size());
  const uint32_t riff = 4 + 8 + n + (n & 1);
  Bytes out{'R', 'I', 'F', 'F', uint8_t(riff), uint8_t(riff >> 8), uint8_t(riff >> 16), uint8_t(riff >> 24),
            'W', 'E', 'B', 'P', 'E', 'X', 'I', 'F', uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
  out.insert(out.end(), tiff.begin(), tiff.end());
  if (n & 1) out.push_back(0);
  return out;
}

// The usual camera layout: DateTime in IFD0, the two capture dates in the
// Exif IFD.
inline Bytes camera_tiff(std::optional<std::string> original, std::optional<std::string> date_time = std::nullopt,
                         bool big_endian = false) {
  TiffLayout l;
  l.big_endian = big_endian;
  l.ifd0.push_back(TiffField{271, 2, 6, Bytes{'N', 'I', 'K', 'O', 'N', 0}});
  if (date_time) l.ifd0.push_back(ascii_field(306, *date_time));
  if (original) l.exif.push_back(ascii_field(36867, *original));
  return tiff_bytes(l);
}

inline void write_bytes(const std::filesystem::path& p, const Bytes& b) {
  write_bytes(p, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

}  // namespace tarvilo::testing
