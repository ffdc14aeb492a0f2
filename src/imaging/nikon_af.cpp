/*
 * Finds where in the frame the primary AF point lay by following offsets through nested TIFF
 * directories. The path runs from the file's head to its TIFF block, through the first directory
 * for the model and the EXIF directory for the maker note, then into the note's own TIFF block,
 * whose offsets count from its own start. The point number read there becomes a column and row,
 * which the model's calibration turns into fractions of the frame. A step that fails answers
 * nothing, and that ends the walk.
 */
#include "imaging/nikon_af.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

namespace tarvilo {

namespace {

// Values that reach past this limit fail the bounds test in find_ifd_entry, so a maker note stored
// further on gives no point.
constexpr size_t kHeadBytes = 524288;

// Columns and rows are in pixels of the leading width and height; af_point_position divides them
// out.
const NikonAfLayout kD750{6016, 4016,
                          {1648, 1903, 2158, 2413, 2728, 3008, 3288, 3603, 3858, 4113, 4368},
                          {1488, 1738, 2008, 2278, 2528},
                          {1568, 1788, 2008, 2228, 2448}};
const NikonAfLayout kD800{7360, 4912,
                          {1850, 2195, 2540, 2885, 3285, 3680, 4075, 4475, 4820, 5165, 5510},
                          {1716, 2086, 2456, 2826, 3196},
                          {1816, 2136, 2456, 2776, 3096}};

// Indexed by point number minus one, so the order matters: number 1 is C6, the centre.
constexpr const char* kPointNames51[51] = {
    "C6", "B6", "A5", "D6", "E5", "C7", "B7", "A6", "D7", "E6", "C5", "B5", "A4", "D5", "E4", "C8", "B8",
    "A7", "D8", "E7", "C9", "B9", "A8", "D9", "E8", "C10", "B10", "A9", "D10", "E9", "C11", "B11", "D11", "C4",
    "B4", "A3", "D4", "E3", "C3", "B3", "A2", "D3", "E2", "C2", "B2", "A1", "D2", "E1", "C1", "B1", "D1"};

// Reads numbers in the block's byte order. Neither reader checks bounds: the caller must first
// make sure that 2 or 4 bytes exist at the position.
struct Tiff {
  std::span<const uint8_t> data;
  bool little = true;

  uint16_t u16(size_t at) const {
    return little ? uint16_t(data[at] | (data[at + 1] << 8)) : uint16_t((data[at] << 8) | data[at + 1]);
  }
  uint32_t u32(size_t at) const {
    const uint8_t* p = data.data() + at;
    return little ? uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24
                  : uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
  }
};

// The byte order of TIFF data: two equal bytes, "I" or "M", and at least 8
// bytes in all.
std::optional<Tiff> open_tiff(std::span<const uint8_t> data) {
  // The minimum of 8 bytes lets callers read the first directory's offset at byte 4 without
  // another check.
  if (data.size() < 8 || data[0] != data[1] || (data[0] != 'I' && data[0] != 'M')) return std::nullopt;
  return Tiff{data, data[0] == 'I'};
}

// Bytes per value of a TIFF field type. Types not listed count as one byte, which suits BYTE,
// ASCII and UNDEFINED.
uint64_t field_size(uint16_t type) {
  switch (type) {
    case 3:
    case 8: return 2;
    case 4:
    case 9:
    case 11:
    case 13: return 4;
    case 5:
    case 10:
    case 12: return 8;
    default: return 1;
  }
}

std::optional<std::span<const uint8_t>> tiff_in_jpeg(std::span<const uint8_t> d) {
  size_t pos = 2;
  while (pos < d.size()) {
    if (pos + 1 >= d.size() || d[pos] != 0xFF) return std::nullopt;
    const uint8_t marker = d[pos + 1];
    if (marker == 0xDA) return std::nullopt;
    if (pos + 3 >= d.size()) return std::nullopt;
    const size_t length = (size_t(d[pos + 2]) << 8) | d[pos + 3];
    const size_t next = pos + 2 + length;
    // A length of 0 or 1 could not cover its own two bytes; refusing it also guarantees that each
    // round moves at least 4 bytes on.
    if (next > d.size() || next < pos + 4) return std::nullopt;
    if (marker == 0xE1 && length >= 2) {
      const auto payload = d.subspan(pos + 4, length - 2);
      if (payload.size() >= 6 && std::memcmp(payload.data(), "Exif\0\0", 6) == 0) {
        // TIFF offsets count from the byte-order mark, so the signature must be cut off first.
        const auto tiff = payload.subspan(6);
        if (tiff.size() < 2) return std::nullopt;
        return tiff;
      }
    }
    pos = next;
  }
  return std::nullopt;
}

std::optional<std::span<const uint8_t>> locate_tiff(std::span<const uint8_t> d) {
  if (d.size() < 2) return std::nullopt;
  if ((d[0] == 'I' && d[1] == 'I') || (d[0] == 'M' && d[1] == 'M')) return d;
  if (d[0] == 0xFF && d[1] == 0xD8 && d.size() > 2) return tiff_in_jpeg(d);
  return std::nullopt;
}

}  // namespace

// Scans the 12-byte entries (tag, type, count, value or offset) in order. The first entry with the
// tag decides: if it is damaged the answer is none, even when a duplicate follows.
std::optional<ByteRange> find_ifd_entry(std::span<const uint8_t> data, uint32_t ifd_offset, uint16_t tag) {
  auto tiff = open_tiff(data);
  if (!tiff) return std::nullopt;
  const uint64_t size = data.size();
  if (uint64_t(ifd_offset) + 2 > size) return std::nullopt;
  const uint16_t count = tiff->u16(ifd_offset);
  if (count == 0) return std::nullopt;
  for (uint32_t i = 0; i < count; ++i) {
    // Computed in 64 bits so that an offset near the 32-bit limit cannot wrap around and pass the
    // bounds tests.
    const uint64_t entry = uint64_t(ifd_offset) + 2 + 12 * uint64_t(i);
    if (entry + 2 > size) continue;
    if (tiff->u16(size_t(entry)) != tag) continue;
    if (entry + 4 > size || entry + 8 > size) return std::nullopt;
    const uint16_t type = tiff->u16(size_t(entry + 2));
    const uint64_t value_size = uint64_t(tiff->u32(size_t(entry + 4))) * field_size(type);
    uint64_t at = entry + 8;
    // Up to 4 bytes sit inside the entry at byte 8, as for a single LONG; a larger value, such as
    // 8 bytes, is found through the offset stored there.
    if (value_size > 4) {
      if (entry + 12 > size) return std::nullopt;
      at = tiff->u32(size_t(entry + 8));
    }
    // Testing the start first keeps the subtraction from wrapping below zero.
    if (at > size || value_size > size - at) return std::nullopt;
    return ByteRange{size_t(at), size_t(value_size)};
  }
  return std::nullopt;
}

std::optional<uint32_t> exif_ifd_offset(std::span<const uint8_t> data, uint32_t ifd0_offset) {
  auto range = find_ifd_entry(data, ifd0_offset, 34665);
  if (!range || range->size < 4) return std::nullopt;
  // A found entry proves that open_tiff accepts this data, so its result is used unchecked.
  return open_tiff(data)->u32(range->offset);
}

std::optional<std::pair<uint32_t, uint32_t>> af_point_cell(uint32_t number) {
  if (number < 1 || number > 51) return std::nullopt;
  const std::string_view name = kPointNames51[number - 1];
  const uint32_t row = uint32_t(name[0] - 'A');
  std::string_view digits = name.substr(1);
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint32_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + uint32_t(c - '0');
    if (n > 255) return std::nullopt;
  }
  const bool short_row = row == 0 || row == 4;  // rows A and E sit over the inner nine columns
  if (!short_row && n == 0) return std::nullopt;
  // Rows A and E lack the outermost columns, so their numbers run one behind: A5 and C6 both give
  // column 5, in rows 0 and 2.
  return std::pair<uint32_t, uint32_t>{short_row ? n : n - 1, row};
}

// Needs column <= 10 and row <= 4, which the cells from af_point_cell satisfy. For the D750,
// column 5 and row 2 give 3008 / 6016 and 2008 / 4016, so 0.5 and 0.5.
AfPoint af_point_position(const NikonAfLayout& layout, uint32_t column, uint32_t row) {
  const bool central = column >= 4 && column <= 6;
  return AfPoint{layout.columns[column] / layout.width,
                 (central ? layout.central_rows[row] : layout.other_rows[row]) / layout.height};
}

const NikonAfLayout* nikon_af_layout(std::string_view model) {
  if (model == "NIKON D750") return &kD750;
  if (model == "NIKON D800" || model == "NIKON D810" || model == "NIKON D800E") return &kD800;
  return nullptr;
}

std::optional<std::pair<uint32_t, uint32_t>> read_nikon_af_info(std::span<const uint8_t> note) {
  if (note.size() < 12 || std::memcmp(note.data(), "Nikon\0", 6) != 0) return std::nullopt;
  // The note's TIFF block starts after a 10-byte header, and the offsets below are relative to it.
  const auto inner = note.subspan(10);
  auto tiff = open_tiff(inner);
  if (!tiff) return std::nullopt;
  const uint32_t ifd = tiff->u32(4);
  auto mode = find_ifd_entry(inner, ifd, 7);
  if (!mode || mode->size < 4 || std::memcmp(inner.data() + mode->offset, "AF-C", 4) != 0) return std::nullopt;
  auto info = find_ifd_entry(inner, ifd, 183);
  if (!info || info->size < 8) return std::nullopt;
  const uint8_t* b = inner.data() + info->offset;
  // The size test above covers index 7, the point number; a 0 there is refused by af_point_cell.
  if (std::memcmp(b, "0100", 4) != 0 || b[4] != 0 || b[6] != 1) return std::nullopt;
  return af_point_cell(b[7]);
}

std::optional<AfPoint> nikon_af_point_from_bytes(std::span<const uint8_t> head) {
  auto data = locate_tiff(head);
  if (!data) return std::nullopt;
  auto tiff = open_tiff(*data);
  if (!tiff) return std::nullopt;
  const uint32_t ifd0 = tiff->u32(4);
  auto model = find_ifd_entry(*data, ifd0, 272);
  if (!model) return std::nullopt;
  std::string_view text(reinterpret_cast<const char*>(data->data() + model->offset), model->size);
  // Cut at the first NUL and then stripped of trailing blanks, because the layout lookup compares
  // exactly. Without a NUL the whole text is kept.
  text = text.substr(0, text.find('\0'));
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\f' ||
                           text.back() == '\r'))
    text.remove_suffix(1);
  const NikonAfLayout* layout = nikon_af_layout(text);
  if (!layout) return std::nullopt;
  auto exif = exif_ifd_offset(*data, ifd0);
  if (!exif) return std::nullopt;
  auto note = find_ifd_entry(*data, *exif, 37500);
  if (!note) return std::nullopt;
  // The found range lies inside the data, so the subspan is valid; the note's own entries are then
  // bounded by the note's size.
  auto cell = read_nikon_af_info(data->subspan(note->offset, note->size));
  if (!cell) return std::nullopt;
  return af_point_position(*layout, cell->first, cell->second);
}

std::optional<AfPoint> read_nikon_af_point(const std::filesystem::path& photo) {
  // O_NONBLOCK keeps the open from hanging when the path is a FIFO without a writer.
  const int fd = ::open(photo.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::vector<uint8_t> head(kHeadBytes);
  size_t got = 0;
  // A read may return fewer bytes than asked, so it repeats until the buffer is full or the file
  // ends.
  while (got < head.size()) {
    const ssize_t n = ::read(fd, head.data() + got, head.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    got += size_t(n);
  }
  ::close(fd);
  // Drops the unread zero bytes, so bounds tests use the real length of a short file.
  head.resize(got);
  return nikon_af_point_from_bytes(head);
}

}  // namespace tarvilo
