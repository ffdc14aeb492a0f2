#include "browse/capture_time.h"

#include <cstring>
#include <string>
#include <vector>

#include "core/utf8.h"
#include "exif/file_window.h"
#include "exif/tiff.h"

namespace tarvilo::browse {

namespace {

using exif::kTagDateTime;
using exif::kTagDateTimeDigitized;
using exif::kTagDateTimeOriginal;
using exif::kTagExifIfd;
constexpr uint16_t kTypeAscii = exif::kAscii;
constexpr uint16_t kTypeLong = exif::kLong;

// Positioned reads through one 8192-byte window, so a directory walk over a
// large RAW file touches a few pages and never its image data.
using WindowReader = exif::FileWindow;

struct Endian {
  bool big = false;
  uint16_t u16(const uint8_t* p) const { return big ? uint16_t(p[0] << 8 | p[1]) : uint16_t(p[1] << 8 | p[0]); }
  uint32_t u32(const uint8_t* p) const {
    return big ? (uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3])
               : (uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]);
  }
};

// Unicode White_Space: the texts are UTF-8, and editors that rewrite EXIF
// dates sometimes pad them with no-break or ideographic spaces.
bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// The code point of the valid sequence of `len` bytes at p.
uint32_t code_point(const char* p, size_t len) {
  const auto b = [&](size_t i) { return uint32_t(static_cast<unsigned char>(p[i])); };
  switch (len) {
    case 1: return b(0);
    case 2: return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
    case 3: return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    default: return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
  }
}

// Valid UTF-8 without white space at either end (and, with `zeros`, first
// without zero characters at either end).
std::string_view trim(std::string_view s, bool zeros) {
  if (zeros) {
    while (!s.empty() && s.front() == '\0') s.remove_prefix(1);
    while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  }
  while (!s.empty()) {
    const size_t len = utf8::sequence_length(s, 0);
    if (len == 0 || !is_white_space(code_point(s.data(), len))) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const size_t len = utf8::sequence_length(s, start);
    if (len == 0 || start + len != s.size() || !is_white_space(code_point(s.data() + start, len))) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

// The outcome of one date value: the bytes up to the first zero byte, as
// UTF-8 text, trimmed and parsed.
std::optional<int64_t> date_of_value(std::string_view bytes) {
  const size_t nul = bytes.find('\0');
  if (nul != std::string_view::npos) bytes = bytes.substr(0, nul);
  if (!utf8::is_valid(bytes)) return std::nullopt;
  return parse_exif_date_time(trim(bytes, false));
}

// The direct walk of a TIFF-based file: IFD0, then the Exif IFD it points
// to; the link to IFD1 is never followed. Slots keep the last reading of
// each tag, so the Exif IFD's values win over IFD0's.
struct DateSlots {
  std::optional<int64_t> original, digitized, date_time;
};

std::optional<int64_t>* slot_for(DateSlots& s, uint16_t tag) {
  switch (tag) {
    case kTagDateTimeOriginal: return &s.original;
    case kTagDateTimeDigitized: return &s.digitized;
    case kTagDateTime: return &s.date_time;
    default: return nullptr;
  }
}

// Reads one IFD into the slots; false when the structure breaks (the whole
// result is then absent).
bool walk_ifd(WindowReader& r, const Endian& e, uint32_t offset, DateSlots& slots, std::optional<uint32_t>& exif_ifd) {
  uint8_t count_bytes[2];
  if (!r.read(offset, count_bytes, 2)) return false;
  const uint16_t count = e.u16(count_bytes);
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t entry[12];
    if (!r.read(uint64_t(offset) + 2 + 12 * uint64_t(i), entry, 12)) return false;
    const uint16_t tag = e.u16(entry);
    const uint16_t type = e.u16(entry + 2);
    const uint32_t n = e.u32(entry + 4);
    const uint32_t value = e.u32(entry + 8);
    if (tag == kTagExifIfd && type == kTypeLong && n == 1) {
      exif_ifd = value;
      continue;
    }
    auto* slot = slot_for(slots, tag);
    // Dates are 20 bytes; values outside 19..64 are not worth a read.
    if (!slot || type != kTypeAscii || n < 19 || n > 64) continue;
    char text[64];
    if (r.read_aside(value, text, n)) *slot = date_of_value(std::string_view(text, n));
  }
  return true;
}

std::optional<int64_t> direct_walk(WindowReader& r, const uint8_t header[8]) {
  const Endian e{header[0] == 'M'};
  const uint32_t ifd0 = e.u32(header + 4);
  if (ifd0 == 0) return std::nullopt;
  DateSlots slots;
  std::optional<uint32_t> exif_ifd;
  if (!walk_ifd(r, e, ifd0, slots, exif_ifd)) return std::nullopt;
  if (exif_ifd && *exif_ifd != 0 && *exif_ifd != ifd0) {
    std::optional<uint32_t> ignored;  // at most two IFDs are read
    if (!walk_ifd(r, e, *exif_ifd, slots, ignored)) return std::nullopt;
  }
  if (slots.original) return slots.original;
  if (slots.digitized) return slots.digitized;
  return slots.date_time;
}

std::optional<int64_t> date_of_field(const exif::ExifFields& f, const exif::TiffEntry* entry) {
  if (!entry || entry->type != kTypeAscii || entry->count == 0) return std::nullopt;
  auto text = f.reader.ascii_value(*entry);  // the first string
  if (!text || !utf8::is_valid(*text)) return std::nullopt;
  const std::string_view t = trim(*text, true);
  if (t.empty()) return std::nullopt;
  return parse_exif_date_time(t);
}

std::optional<int64_t> date_of_exif_block(std::span<const uint8_t> block) {
  auto fields = exif::read_exif_fields(block);
  if (!fields) return std::nullopt;
  if (auto t = date_of_field(*fields, fields->exif_field(kTagDateTimeOriginal))) return t;
  if (auto t = date_of_field(*fields, fields->exif_field(kTagDateTimeDigitized))) return t;
  return date_of_field(*fields, fields->tiff_field(kTagDateTime));
}

}  // namespace

std::optional<int64_t> parse_exif_date_time(std::string_view text) {
  // One parser for every reader of EXIF dates, so a listing and the EXIF
  // panel never disagree on what counts as a date.
  return exif::parse_exif_date(text);
}

std::optional<int64_t> read_taken_at(const std::filesystem::path& p) {
  WindowReader r(p);
  if (!r.is_open()) return std::nullopt;
  uint8_t header[8];
  if (!r.read(0, header, 8)) return std::nullopt;
  static constexpr uint8_t kLittle[4] = {0x49, 0x49, 0x2A, 0x00};
  static constexpr uint8_t kBig[4] = {0x4D, 0x4D, 0x00, 0x2A};
  // A file that starts as TIFF never reaches the container reader, even
  // when the walk finds nothing.
  if (std::memcmp(header, kLittle, 4) == 0 || std::memcmp(header, kBig, 4) == 0) return direct_walk(r, header);
  // Every other container is walked to its EXIF block wherever it lies
  // (WebP and HEIF writers put it after the image data).
  auto block = exif::read_container_exif_block(r);
  if (!block) return std::nullopt;
  return date_of_exif_block(*block);
}

}  // namespace tarvilo::browse
