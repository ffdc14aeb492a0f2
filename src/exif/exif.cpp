// Locating the EXIF block in a container and the few primary-image fields the
// rest of the program asks for (orientation, capture dates).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/atomic_file.h"
#include "core/fd_io.h"
#include "core/os_error.h"
#include "exif/file_window.h"
#include "exif/tiff.h"

namespace tarvilo::exif {
namespace {

// The casts come before the shifts because a byte promotes to int, where a shift by 24 can reach
// the sign bit.
uint32_t be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24); }
uint16_t be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }

bool starts_with(std::span<const uint8_t> b, std::string_view s) {
  return b.size() >= s.size() && std::memcmp(b.data(), s.data(), s.size()) == 0;
}

// The length is given because construction from the bare literal would stop at the first NUL and
// keep four characters.
constexpr std::string_view kExifPrefix{"Exif\0\0", 6};

// JPEG: walk the marker segments before the first scan; the EXIF block is the
// first APP1 whose content begins "Exif\0\0". A segment cut short by the end
// of the data still yields what is there (the TIFF reader bounds-checks).
Result<std::span<const uint8_t>> jpeg_exif(std::span<const uint8_t> b) {
  // Skips the two-byte start-of-image marker that the caller has already matched.
  size_t p = 2;
  while (p + 1 < b.size()) {
    if (b[p] != 0xFF) return fail("JPEG marker expected at offset " + std::to_string(p));
    const uint8_t m = b[p + 1];
    if (m == 0xFF) { ++p; continue; }  // fill byte
    // These markers stand alone, with no length field after them, so only their two bytes are
    // stepped over.
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD8)) { p += 2; continue; }
    if (m == 0xDA || m == 0xD9) break;
    if (p + 4 > b.size()) break;
    const size_t len = be16(&b[p + 2]);
    // The length counts its own two bytes, so a smaller value is impossible.
    if (len < 2) return fail("JPEG segment with length below 2");
    const size_t start = p + 4;
    const size_t end = std::min(b.size(), p + 2 + len);
    if (m == 0xE1) {
      auto content = b.subspan(start, end - start);
      // Other data such as XMP also travels in APP1, so a segment without the prefix is passed
      // over. Offsets inside the block count from the TIFF header, hence the cut of 6 bytes.
      if (starts_with(content, kExifPrefix)) return content.subspan(6);
    }
    // A segment at 2 with length 16 ends at 20: two marker bytes, then the 16 that the length
    // covers.
    p += 2 + len;
  }
  return fail("no EXIF data in the JPEG file");
}

// Walks the chunks after the 8-byte signature. Lengths are held in 64 bits so that adding a
// position to a 32-bit length cannot wrap.
Result<std::span<const uint8_t>> png_exif(std::span<const uint8_t> b) {
  size_t p = 8;
  while (p + 8 <= b.size()) {
    const uint64_t len = be32(&b[p]);
    const auto type = b.subspan(p + 4, 4);
    const uint64_t data = p + 8;
    if (starts_with(type, "eXIf")) {
      if (data + len > b.size()) return b.subspan(data);  // cut short: what is there
      return b.subspan(data, size_t(len));
    }
    if (starts_with(type, "IEND")) break;
    // The 4 steps over the chunk's CRC, which is not verified.
    p = size_t(data + len + 4);
    if (data + len + 4 > b.size()) break;
  }
  return fail("no EXIF data in the PNG file");
}

Result<std::span<const uint8_t>> webp_exif(std::span<const uint8_t> b) {
  size_t p = 12;
  while (p + 8 <= b.size()) {
    const uint64_t len = le32(&b[p + 4]);
    const uint64_t data = p + 8;
    if (starts_with(b.subspan(p, 4), "EXIF")) {
      auto block = data + len > b.size() ? b.subspan(data) : b.subspan(data, size_t(len));
      // Some writers keep the JPEG APP1 prefix inside the chunk.
      if (starts_with(block, kExifPrefix)) block = block.subspan(6);
      return block;
    }
    // RIFF pads chunks to an even size without counting the pad byte: a length of 5 occupies 6
    // bytes.
    const uint64_t next = data + len + (len & 1);
    if (next > b.size()) break;
    p = size_t(next);
  }
  return fail("no EXIF data in the WebP file");
}

// ISO base media boxes: size (32-bit, 1 = 64-bit follows, 0 = to the end),
// type. Answers [content start, end) within [from, to).
struct Box {
  uint64_t start = 0, end = 0;
  // The fifth byte stays zero, so the type can be read as a C string.
  char type[5] = {};
};
// Answers false both at the end of the range and for a malformed header, so the loops that step
// from box to box simply stop there.
bool box_at(std::span<const uint8_t> b, uint64_t p, uint64_t to, Box& box) {
  if (p + 8 > to) return false;
  uint64_t size = be32(&b[p]);
  uint64_t header = 8;
  if (size == 1) {
    if (p + 16 > to) return false;
    // The 64-bit size follows the type and makes the header 16 bytes long; either size includes
    // the header itself.
    size = (uint64_t(be32(&b[p + 8])) << 32) | be32(&b[p + 12]);
    header = 16;
  } else if (size == 0) {
    size = to - p;
  }
  if (size < header || p + size > to) return false;
  std::memcpy(box.type, &b[p + 4], 4);
  box.start = p + header;
  box.end = p + size;
  return true;
}

// The caller checks the bounds. With n = 0 the answer is 0, which is how fields that iloc declares
// as absent are read; n must not exceed 8.
uint64_t read_be(std::span<const uint8_t> b, uint64_t p, unsigned n) {
  uint64_t v = 0;
  for (unsigned i = 0; i < n; ++i) v = (v << 8) | b[p + i];
  return v;
}

struct Extent {
  uint64_t offset = 0;
  uint64_t length = 0;  // 0: to the end of the file
};

// HEIF: meta -> iinf (infe items of type "Exif") and iloc (their extents).
// Answers where the Exif item lies, which may be past the bytes at hand when
// only the head of a file was read.
std::optional<Extent> heif_exif_extent(std::span<const uint8_t> b) {
  const auto none = [] { return std::nullopt; };
  std::optional<Box> meta;
  Box box;
  for (uint64_t p = 0; box_at(b, p, b.size(), box); p = box.end) {
    if (std::string_view(box.type) == "meta") { meta = box; break; }
  }
  // meta begins with 4 bytes of version and flags, so its child boxes start after them.
  if (!meta || meta->start + 4 > meta->end) return none();
  // The item number and the iloc box are collected first and combined after the loop, because iinf
  // and iloc may come in either order.
  std::optional<uint32_t> exif_item;
  std::optional<Box> iloc;
  for (uint64_t p = meta->start + 4; box_at(b, p, meta->end, box); p = box.end) {
    const std::string_view t(box.type);
    if (t == "iloc") iloc = box;
    if (t != "iinf" || box.start + 4 > box.end) continue;
    const uint8_t version = b[box.start];
    // After version and flags comes the entry count, 2 bytes in version 0 and 4 in later ones; it
    // is skipped, as the box bounds end the walk.
    uint64_t q = box.start + 4 + (version == 0 ? 2 : 4);
    Box infe;
    for (; box_at(b, q, box.end, infe); q = infe.end) {
      if (std::string_view(infe.type) != "infe" || infe.start + 4 > infe.end) continue;
      const uint8_t iv = b[infe.start];
      // Entries before version 2 carry no four-character item type to compare.
      if (iv < 2) continue;
      const uint64_t id_size = iv == 2 ? 2 : 4;
      // The type follows version and flags, the item number and a 2-byte protection index: at
      // content offset 8 in version 2, at 10 in later ones.
      const uint64_t type_at = infe.start + 4 + id_size + 2;
      if (type_at + 4 > infe.end) continue;
      if (std::memcmp(&b[type_at], "Exif", 4) == 0) {
        exif_item = uint32_t(read_be(b, infe.start + 4, unsigned(id_size)));
        // Leaves the entry loop only; the outer loop goes on, since iloc may still follow.
        break;
      }
    }
  }
  // The 8 bytes are version and flags (4), the field sizes (2) and the smallest item count (2).
  if (!exif_item || !iloc || iloc->start + 8 > iloc->end) return none();
  const uint64_t s = iloc->start, e = iloc->end;
  const uint8_t version = b[s];
  // Each nibble is a field width in bytes: 0x44 means 4-byte offsets and 4-byte lengths. The index
  // width exists from version 1 on.
  const unsigned off_size = b[s + 4] >> 4, len_size = b[s + 4] & 15;
  const unsigned base_size = b[s + 5] >> 4, idx_size = version >= 1 ? (b[s + 5] & 15) : 0;
  auto ok_size = [](unsigned n) { return n == 0 || n == 4 || n == 8; };
  if (!ok_size(off_size) || !ok_size(len_size) || !ok_size(base_size) || !ok_size(idx_size)) return none();
  uint64_t q = s + 6;
  const unsigned count_size = version < 2 ? 2 : 4;
  if (q + count_size > e) return none();
  const uint64_t items = read_be(b, q, count_size);
  q += count_size;
  const unsigned id_size = version < 2 ? 2 : 4;
  for (uint64_t i = 0; i < items; ++i) {
    // The fixed part of one item entry, checked at once so the reads below need no checks. Version
    // 0 with a 4-byte base needs 2 + 0 + 2 + 4 + 2 = 10 bytes.
    const uint64_t head = id_size + (version >= 1 ? 2 : 0) + 2 + base_size + 2;
    if (q + head > e) return none();
    const uint64_t id = read_be(b, q, id_size);
    q += id_size;
    uint64_t method = 0;
    if (version >= 1) { method = read_be(b, q, 2) & 15; q += 2; }
    q += 2;  // data reference index
    const uint64_t base = read_be(b, q, base_size);
    q += base_size;
    const uint64_t extents = read_be(b, q, 2);
    q += 2;
    const uint64_t ext_size = idx_size + off_size + len_size;
    // Dividing avoids a product that could pass the end: with 80 bytes left and 8 per extent, more
    // than 10 extents are refused. The max prevents a division by zero when all widths are 0.
    if (extents > (e - q) / std::max<uint64_t>(ext_size, 1)) return none();
    if (id == *exif_item) {
      // Only construction method 0 gives offsets from the start of the file; the others count from
      // another place.
      if (method != 0 || extents < 1 || q + ext_size > e) return none();
      q += idx_size;
      const uint64_t rel = read_be(b, q, off_size);
      // Refuses a base and offset whose sum would wrap around to a small position.
      if (rel > UINT64_MAX - base) return none();
      return Extent{base + rel, read_be(b, q + off_size, len_size)};
    }
    // Another item's extents are skipped unread; the check above ensures that they fit.
    q += extents * ext_size;
  }
  return none();
}

// The Exif item's data begins with a 4-byte offset to the TIFF header.
Result<std::span<const uint8_t>> heif_item_block(std::span<const uint8_t> item) {
  if (item.size() < 4) return fail("no EXIF data in the HEIF file");
  const uint64_t skip = be32(item.data());
  // The offset counts from behind its own 4 bytes. A value of 6, as with an "Exif" prefix and two
  // NULs, puts the TIFF header at item byte 10.
  if (skip > item.size() - 4) return fail("no EXIF data in the HEIF file");
  return item.subspan(size_t(4 + skip));
}

Result<std::span<const uint8_t>> heif_exif(std::span<const uint8_t> b) {
  auto extent = heif_exif_extent(b);
  // The extent is a file position, so with only a head at hand it may lie beyond b; a length that
  // merely runs past the end is cut to what is there.
  if (!extent || extent->offset > b.size()) return fail("no EXIF data in the HEIF file");
  const uint64_t off = extent->offset, avail = b.size() - off;
  const uint64_t len = extent->length == 0 || extent->length > avail ? avail : extent->length;
  return heif_item_block(b.subspan(size_t(off), size_t(len)));
}

}  // namespace

// Picks the container by its leading bytes, never by a file name. The answer is a view into b, so
// b must outlive it; a TIFF-based file is its own EXIF block and is returned whole.
Result<std::span<const uint8_t>> find_exif_block(std::span<const uint8_t> b) {
  if (is_tiff_header(b)) return b;
  if (b.size() >= 2 && b[0] == 0xFF && b[1] == 0xD8) return jpeg_exif(b);
  if (starts_with(b, "\x89PNG\r\n\x1a\n")) return png_exif(b);
  if (b.size() >= 12 && starts_with(b, "RIFF") && starts_with(b.subspan(8), "WEBP")) return webp_exif(b);
  if (b.size() >= 12 && starts_with(b.subspan(4), "ftyp")) return heif_exif(b);
  return fail("no EXIF data: unrecognised container");
}

// Fails only when the header or the first directory cannot be read. The EXIF directory is reached
// through an entry of IFD0, so IFD0 has to be read first.
Result<ExifFields> read_exif_fields(std::span<const uint8_t> block) {
  auto reader = TiffReader::open(block);
  if (!reader) return fail(std::move(reader).error());
  auto ifd0 = reader->read_ifd(reader->first_ifd_offset());
  if (!ifd0) return fail(std::move(ifd0).error());
  ExifFields f{*reader, std::move(*ifd0), std::nullopt};
  f.exif = reader->exif_ifd(f.ifd0);
  return f;
}

// Every failure answers 1, the upright orientation, so callers need no error path. Values outside
// the 1 to 8 that EXIF defines are treated the same way.
uint16_t read_exif_orientation(std::span<const uint8_t> file) {
  auto block = find_exif_block(file);
  if (!block) return 1;
  auto fields = read_exif_fields(*block);
  if (!fields) return 1;
  const TiffEntry* e = fields->tiff_field(kTagOrientation);
  // Only the integer types count; unsigned_value would also read an entry
  // typed as a directory offset (IFD), which is no orientation.
  if (!e || (e->type != kByte && e->type != kShort && e->type != kLong)) return 1;
  auto v = fields->reader.unsigned_value(*e);
  if (!v || *v < 1 || *v > 8) return 1;
  return uint16_t(*v);
}

namespace {

// No entry or no readable text gives nullopt, but a text of nothing except white space gives an
// empty string, which counts as present.
std::optional<std::string> trimmed_ascii(const ExifFields& f, const TiffEntry* e) {
  if (!e) return std::nullopt;
  auto text = f.reader.ascii_value(*e);
  if (!text) return std::nullopt;
  auto is_space = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  size_t a = 0, z = text->size();
  while (a < z && is_space((unsigned char)(*text)[a])) ++a;
  while (z > a && is_space((unsigned char)(*text)[z - 1])) --z;
  return text->substr(a, z - a);
}

}  // namespace

CaptureDates read_capture_dates(std::span<const uint8_t> file) {
  CaptureDates d;
  auto block = find_exif_block(file);
  if (!block) return d;
  auto f = read_exif_fields(*block);
  if (!f) return d;
  // Looks in both directories, the tag's usual home first: the EXIF directory for the original and
  // digitized dates, IFD0 for DateTime. An empty text found in the first still wins over the
  // second.
  auto either = [&](uint16_t tag, bool exif_first) {
    const TiffEntry* a = exif_first ? f->exif_field(tag) : f->tiff_field(tag);
    const TiffEntry* b = exif_first ? f->tiff_field(tag) : f->exif_field(tag);
    auto v = trimmed_ascii(*f, a);
    return v ? v : trimmed_ascii(*f, b);
  };
  d.date_time_original = either(kTagDateTimeOriginal, true);
  d.date_time_digitized = either(kTagDateTimeDigitized, true);
  d.date_time = either(kTagDateTime, false);
  return d;
}

std::optional<int64_t> parse_exif_date(std::string_view t) {
  // Exactly "YYYY:MM:DD HH:MM:SS".
  if (t.size() != 19) return std::nullopt;
  static constexpr std::string_view pattern = "dddd:dd:dd dd:dd:dd";
  for (size_t i = 0; i < 19; ++i) {
    const char c = t[i];
    // Checks every position, so the digit arithmetic below meets digits only and a blanked date is
    // refused.
    if (pattern[i] == 'd' ? (c < '0' || c > '9') : c != pattern[i]) return std::nullopt;
  }
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = 0; i < n; ++i) v = v * 10 + (t[at + i] - '0');
    return v;
  };
  const int y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), s = num(17, 2);
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  static constexpr int days_in[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is tested before it indexes the table. 2024:02:29 passes because 28 + 1 days are
  // allowed; 2023:02:29 does not.
  if (mo < 1 || mo > 12 || d < 1 || d > days_in[mo - 1] + (mo == 2 && leap ? 1 : 0)) return std::nullopt;
  if (h > 23 || mi > 59 || s > 59) return std::nullopt;
  // Days from the civil date (proleptic Gregorian), H. Hinnant's algorithm.
  const int yy = mo <= 2 ? y - 1 : y;
  // An era is 400 years. January of year 0 makes yy -1, and the subtraction of 399 rounds it down
  // to era -1 where plain division would give 0.
  const int era = (yy >= 0 ? yy : yy - 399) / 400;
  const int yoe = yy - era * 400;
  // Days are counted from 1 March so that a leap day falls at the end of the year: 1 March gives
  // 0, 1 January gives 306.
  const int doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For 1970:01:01
  // era is 4 and doe 135080, so 584388 + 135080 - 719468 = 0.
  const int64_t days = int64_t(era) * 146097 + doe - 719468;
  // The text names no time zone, so the seconds are counted as if it were UTC.
  return days * 86400 + h * 3600 + mi * 60 + s;
}

Result<std::vector<uint8_t>> read_file_head(const std::filesystem::path& path, size_t max_bytes) {
  auto opened = open_regular_file(path);
  if (!opened) return fail(opened.error());
  const int fd = opened->fd;
  // The minimum is taken in 64 bits before narrowing, so a huge file size cannot be cut to a wrong
  // value.
  const size_t want = std::min<uint64_t>(max_bytes, opened->size);
  std::vector<uint8_t> out(want);
  auto got = read_full(fd, out.data(), want, 0);
  ::close(fd);
  // Looked at only after the close, so a failed read does not leave the descriptor open.
  if (!got) return fail(got.error());
  // Drops the zero bytes left over when fewer bytes than wanted came back.
  out.resize(*got);
  return out;
}

namespace {

// A TIFF structure may keep its EXIF directory or values past the head; the
// furthest byte the orientation and date fields need tells how much to read.
uint64_t tiff_bytes_needed(std::span<const uint8_t> head) {
  auto reader = TiffReader::open(head);
  // 0 means no need for more: the head is not TIFF-based, and the caller keeps what it has.
  if (!reader) return 0;
  const uint64_t ifd0_off = reader->first_ifd_offset();
  auto ifd0 = reader->read_ifd(uint32_t(ifd0_off));
  // The directory lies past the head and its entry count is unknown, so room for 256 entries is
  // asked for: 2 + 3072 + 4 = 3078 bytes from its offset.
  if (!ifd0) return ifd0_off + 2 + 12 * 256 + 4;
  uint64_t need = 0;
  auto note = [&](const TiffIfd& ifd) {
    for (const auto& e : ifd.entries) {
      // Large values elsewhere, such as image strips, must not raise the amount, so only these
      // tags count, and only with a known type and at most 256 bytes of value.
      if (e.tag == kTagOrientation || e.tag == kTagDateTime || e.tag == kTagDateTimeOriginal ||
          e.tag == kTagDateTimeDigitized)
        if (type_size(e.type) != 0 && e.value_size <= 256) need = std::max(need, e.value_pos + e.value_size);
    }
  };
  note(*ifd0);
  if (const TiffEntry* e = ifd0->find(kTagExifIfd); e && e->count == 1 && (e->type == kLong || e->type == kIfdType)) {
    const uint64_t off = e->raw_offset;
    if (auto exif = reader->read_ifd(uint32_t(off))) note(*exif);
    else need = std::max(need, off + 2 + 12 * 256 + 4);
  }
  return need;
}

// HEIF files may keep the Exif item after the coded image data.
uint64_t heif_bytes_needed(std::span<const uint8_t> head) {
  if (head.size() < 12 || !starts_with(head.subspan(4), "ftyp")) return 0;
  auto extent = heif_exif_extent(head);
  // An extent that runs to the end of the file names no amount to ask for, and a sum that would
  // wrap is refused.
  if (!extent || extent->length == 0 || extent->length > UINT64_MAX - extent->offset) return 0;
  return extent->offset + extent->length;
}

}  // namespace

Result<std::vector<uint8_t>> read_exif_head(const std::filesystem::path& path, size_t head_bytes) {
  auto head = read_file_head(path, head_bytes);
  // Fewer bytes than asked for means the file has ended, so a second read could add nothing.
  if (!head || head->size() < head_bytes) return head;
  const uint64_t need = std::max(tiff_bytes_needed(*head), heif_bytes_needed(*head));
  constexpr uint64_t kMax = 64u << 20;
  // The file is read again from its start, so offsets stay valid in the longer buffer. A need
  // above 64 MiB keeps the short head, where fields past its end are simply not found.
  if (need > head->size() && need <= kMax) return read_file_head(path, size_t(need));
  return head;
}

namespace {

// ---- the walk over a file ------------------------------------------------

Result<std::vector<uint8_t>> no_block(std::string_view container) {
  return fail("no EXIF data in the " + std::string(container) + " file");
}

// `len` bytes at `off`, refused when they pass the file's end or the cap.
Result<std::vector<uint8_t>> read_block(FileWindow& f, uint64_t off, uint64_t len, std::string_view container) {
  // The offset is checked first, so the subtraction cannot go below zero, and no memory is
  // allocated for a refused length.
  if (off > f.size() || len > f.size() - off || len > kMaxExifBlock) return no_block(container);
  std::vector<uint8_t> out(static_cast<size_t>(len));
  if (!f.read_aside(off, out.data(), out.size())) return no_block(container);
  return out;
}

void drop_prefix(std::vector<uint8_t>& block, size_t n) { block.erase(block.begin(), block.begin() + ptrdiff_t(n)); }

// Reads only marker headers and seeks past the segments, so large segments cost nothing. Unlike
// the walk over bytes in memory, a broken marker ends in the plain "no EXIF data" answer.
Result<std::vector<uint8_t>> jpeg_exif_file(FileWindow& f) {
  uint64_t pos = 2;
  while (pos + 4 <= f.size()) {
    uint8_t m[4];
    if (!f.read(pos, m, 2) || m[0] != 0xFF) break;
    if (m[1] == 0xFF) { ++pos; continue; }  // fill byte
    if (m[1] == 0xD9 || m[1] == 0xDA) break;  // end of image, start of scan
    if ((m[1] >= 0xD0 && m[1] <= 0xD8) || m[1] == 0x01) { pos += 2; continue; }
    if (!f.read(pos + 2, m + 2, 2)) break;
    const uint16_t len = be16(m + 2);
    if (len < 2) break;
    // The length must cover its own two bytes and the 6-byte identifier.
    if (m[1] == 0xE1 && len >= 8) {
      uint8_t id[6];
      // Marker, length and identifier take 2 + 2 + 6 bytes, so the TIFF data starts at pos + 10. A
      // length of 100 leaves 92 bytes, cut down if the file ends sooner.
      if (f.read(pos + 4, id, 6) && std::memcmp(id, kExifPrefix.data(), 6) == 0)
        return read_block(f, pos + 10, std::min<uint64_t>(len - 8, f.size() - std::min(f.size(), pos + 10)), "JPEG");
    }
    pos += 2 + uint64_t(len);
  }
  return no_block("JPEG");
}

// Chunks of 4-byte length, 4-byte type, data and a CRC; eXIf may follow the
// image data (as editors append it).
Result<std::vector<uint8_t>> png_exif_file(FileWindow& f) {
  uint64_t pos = 8;
  while (pos + 8 <= f.size()) {
    uint8_t h[8];
    if (!f.read(pos, h, 8)) break;
    const uint64_t len = be32(h), data = pos + 8;
    // A chunk that runs past the end of the file is refused by read_block, whereas png_exif
    // returns the part that is there.
    if (std::memcmp(h + 4, "eXIf", 4) == 0) return read_block(f, data, len, "PNG");
    if (std::memcmp(h + 4, "IEND", 4) == 0) break;
    // Moves at least 12 bytes on even for an empty chunk, so the walk ends.
    pos = data + len + 4;
  }
  return no_block("PNG");
}

// RIFF chunks of 4-byte type and little-endian length, padded to even; WebP
// writers put EXIF after the image data.
Result<std::vector<uint8_t>> webp_exif_file(FileWindow& f) {
  // Skips "RIFF", the 4-byte size and "WEBP".
  uint64_t pos = 12;
  while (pos + 8 <= f.size()) {
    uint8_t h[8];
    if (!f.read(pos, h, 8)) break;
    const uint64_t len = le32(h + 4), data = pos + 8;
    if (std::memcmp(h, "EXIF", 4) == 0) {
      auto block = read_block(f, data, len, "WebP");
      if (!block) return block;
      // Some writers keep the JPEG APP1 prefix inside the chunk.
      if (starts_with(*block, kExifPrefix)) drop_prefix(*block, kExifPrefix.size());
      return block;
    }
    pos = data + len + (len & 1);
  }
  return no_block("WebP");
}

// ISO boxes: the top-level headers lead to "meta" (read whole, it is small),
// whose iinf and iloc give the Exif item's extent, read last.
Result<std::vector<uint8_t>> heif_exif_file(FileWindow& f) {
  uint64_t pos = 0;
  while (pos + 8 <= f.size()) {
    uint8_t h[16];
    if (!f.read(pos, h, 8)) break;
    uint64_t size = be32(h), header = 8;
    if (size == 1) {
      if (!f.read(pos + 8, h + 8, 8)) break;
      size = (uint64_t(be32(h + 8)) << 32) | be32(h + 12);
      header = 16;
    } else if (size == 0) {
      size = f.size() - pos;
    }
    // Refusing a size below the header keeps the walk moving forward, and comparing with the
    // remaining bytes avoids a sum that a 64-bit size could wrap.
    if (size < header || size > f.size() - pos) break;
    if (std::memcmp(h + 4, "meta", 4) != 0) {
      pos += size;
      continue;
    }
    // The block starts at the box header, so heif_exif_extent finds meta as its first box. The
    // extent it answers is still a position in the file, not in this block.
    auto meta = read_block(f, pos, size, "HEIF");
    if (!meta) return meta;
    auto extent = heif_exif_extent(*meta);
    if (!extent || extent->offset > f.size()) break;
    const uint64_t avail = f.size() - extent->offset;
    const uint64_t len = extent->length == 0 || extent->length > avail ? avail : extent->length;
    auto item = read_block(f, extent->offset, len, "HEIF");
    if (!item) return item;
    auto block = heif_item_block(*item);
    if (!block) return fail(block.error());
    // The block is a view into item, which ends with this scope, so its bytes are copied out.
    return std::vector<uint8_t>(block->begin(), block->end());
  }
  return no_block("HEIF");
}

}  // namespace

Result<std::vector<uint8_t>> read_container_exif_block(FileWindow& f) {
  if (!f.is_open()) return fail("no EXIF data: the file cannot be opened");
  uint8_t h[12] = {};
  // A file shorter than 12 bytes is read as far as it goes; the tests below check got before they
  // look at bytes that may be missing.
  const size_t got = size_t(std::min<uint64_t>(f.size(), sizeof h));
  if (!f.read(0, h, got)) return fail("no EXIF data: cannot read the file");
  const std::span<const uint8_t> head(h, got);
  if (got >= 2 && h[0] == 0xFF && h[1] == 0xD8) return jpeg_exif_file(f);
  if (starts_with(head, "\x89PNG\r\n\x1a\n")) return png_exif_file(f);
  if (got >= 12 && starts_with(head, "RIFF") && starts_with(head.subspan(8), "WEBP")) return webp_exif_file(f);
  if (got >= 12 && starts_with(head.subspan(4), "ftyp")) return heif_exif_file(f);
  return fail("no EXIF data: unrecognised container");
}

// The result begins with a TIFF header on either route: a container gives its bare EXIF block, a
// TIFF-based file the head of the file itself.
Result<std::vector<uint8_t>> read_exif_block_file(const std::filesystem::path& path) {
  {
    FileWindow f(path);
    uint8_t h[4] = {};
    if (f.is_open() && !(f.size() >= 4 && f.read(0, h, 4) && is_tiff_header(std::span<const uint8_t>(h, 4))))
      return read_container_exif_block(f);
  }
  // A TIFF-based file, or one that cannot be opened (for the OS error's text).
  return read_exif_head(path);
}

uint16_t read_exif_orientation_file(const std::filesystem::path& path) {
  // Passes on the file's head rather than a bare block; read_exif_orientation then finds the
  // container and the block in it.
  auto head = read_exif_head(path);
  return head ? read_exif_orientation(*head) : 1;
}

CaptureDates read_capture_dates_file(const std::filesystem::path& path) {
  auto head = read_exif_head(path);
  // An unreadable file looks the same as one without dates: no field is set.
  return head ? read_capture_dates(*head) : CaptureDates{};
}

}  // namespace tarvilo::exif
