/*
 * Decodes TIFF directories and their values from a byte span that the caller holds. open fixes the
 * byte order and keeps the first directory's offset; read_ifd turns a directory into entries and
 * works out each value's range once. The chain, sub-directory and pointer lookups all go through
 * read_ifd. The value getters rely on the in_bounds flag set there instead of testing the range
 * again, so an entry must be used with the reader that produced it.
 */
#include "exif/tiff.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

namespace tarvilo::exif {

uint32_t type_size(uint16_t type) {
  switch (type) {
    case kByte: case kAscii: case kSByte: case kUndefined: return 1;
    case kShort: case kSShort: return 2;
    case kLong: case kSLong: case kFloat: case kIfdType: return 4;
    case kRational: case kSRational: case kDouble: return 8;
    // Zero makes read_ifd mark the entry as out of bounds, so the value getters refuse an unknown
    // type without a test of their own.
    default: return 0;
  }
}

const TiffEntry* TiffIfd::find(uint16_t tag) const {
  // Linear scan, since entries keep the order of the data, which need not be sorted. The result
  // points into entries and dies with that vector.
  for (const auto& e : entries)
    if (e.tag == tag) return &e;
  return nullptr;
}

bool is_tiff_header(std::span<const uint8_t> b) {
  if (b.size() < 4) return false;
  return (b[0] == 'I' && b[1] == 'I' && b[2] == 42 && b[3] == 0) ||
         (b[0] == 'M' && b[1] == 'M' && b[2] == 0 && b[3] == 42);
}

uint16_t TiffReader::u16(uint64_t pos) const {
  // No check here: pos + 2 must lie within the span. Bytes 01 02 give 513 in little order and 258
  // in big order.
  const uint8_t* p = bytes_.data() + pos;
  return order_ == ByteOrder::little ? uint16_t(p[0] | (p[1] << 8)) : uint16_t((p[0] << 8) | p[1]);
}

uint32_t TiffReader::u32(uint64_t pos) const {
  const uint8_t* p = bytes_.data() + pos;
  // The bytes are widened before the shift; as a plain int, a top byte of 0x80 or more shifted by
  // 24 would not fit.
  if (order_ == ByteOrder::little)
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

Result<TiffReader> TiffReader::open(std::span<const uint8_t> bytes) {
  // Tested before the general header check so that BigTIFF gets its own message instead of a bad
  // header.
  if (bytes.size() >= 4 && ((bytes[0] == 'I' && bytes[1] == 'I' && bytes[2] == 43 && bytes[3] == 0) ||
                            (bytes[0] == 'M' && bytes[1] == 'M' && bytes[2] == 0 && bytes[3] == 43)))
    return fail("BigTIFF structures are not supported");
  if (bytes.size() < 8 || !is_tiff_header(bytes)) return fail("not a TIFF structure: bad header");
  TiffReader r;
  r.bytes_ = bytes;
  r.order_ = bytes[0] == 'I' ? ByteOrder::little : ByteOrder::big;
  // The order must be set first, because u32 depends on it. The offset itself is not checked until
  // read_ifd gets it.
  r.first_ifd_ = r.u32(4);
  return r;
}

Result<TiffIfd> TiffReader::read_ifd(uint32_t offset) const {
  const uint64_t size = bytes_.size();
  // Offsets below 8 would land in the header. Adding in 64 bits keeps an offset near 4 GiB from
  // wrapping past the test.
  if (offset < 8 || uint64_t(offset) + 2 > size)
    return fail("TIFF directory offset " + std::to_string(offset) + " lies outside the data");
  const uint32_t count = u16(offset);
  const uint64_t end = uint64_t(offset) + 2 + uint64_t(count) * 12;
  // Once this passes, the entry reads below need no checks, and reserve is bounded by bytes that
  // exist: 3 entries at offset 8 need 8 + 2 + 36 = 46 bytes.
  if (end > size) return fail("TIFF directory at " + std::to_string(offset) + " is cut short");
  TiffIfd ifd;
  ifd.offset = offset;
  ifd.entries.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t at = uint64_t(offset) + 2 + uint64_t(i) * 12;
    TiffEntry e;
    e.tag = u16(at);
    e.type = u16(at + 2);
    e.count = u32(at + 4);
    e.raw_offset = u32(at + 8);
    const uint32_t ts = type_size(e.type);
    e.value_size = uint64_t(ts) * e.count;
    // Two SHORTs take 4 bytes and sit in the entry itself; three take 6, so the last field is
    // their offset.
    e.value_pos = e.value_size <= 4 ? at + 8 : e.raw_offset;
    e.in_bounds = ts != 0 && e.value_pos + e.value_size <= size;
    ifd.entries.push_back(e);
  }
  // The next link is optional at the very end of a truncated block.
  ifd.next_offset = end + 4 <= size ? u32(end) : 0;
  return ifd;
}

Result<std::vector<TiffIfd>> TiffReader::ifd_chain(size_t max_ifds) const {
  std::vector<TiffIfd> chain;
  std::unordered_set<uint32_t> seen;
  uint32_t next = first_ifd_;
  size_t entries = 0;
  // Directories may overlap, so a small file can declare many large ones;
  // the chain ends once it holds kMaxChainEntries entries.
  while (next != 0 && chain.size() < max_ifds && entries < kMaxChainEntries && seen.insert(next).second) {
    auto ifd = read_ifd(next);
    if (!ifd) {
      if (chain.empty()) return fail(std::move(ifd).error());
      break;
    }
    next = ifd->next_offset;
    // The limit is tested before the next read, so the last directory may carry the total past it:
    // 65,535 entries still allow one more directory.
    entries += ifd->entries.size();
    chain.push_back(std::move(*ifd));
  }
  if (chain.empty()) return fail("TIFF structure has no image directory");
  return chain;
}

std::vector<TiffIfd> TiffReader::sub_ifds(const TiffIfd& ifd, size_t max_ifds) const {
  std::vector<TiffIfd> out;
  const TiffEntry* e = ifd.find(kTagSubIfds);
  if (!e) return out;
  // Starting with the directory's own offset keeps it from being listed as its own child.
  std::unordered_set<uint32_t> seen{ifd.offset};
  for (uint32_t off : unsigned_values(*e, max_ifds)) {
    if (!seen.insert(off).second) continue;
    if (auto sub = read_ifd(off)) out.push_back(std::move(*sub));
  }
  return out;
}

std::optional<TiffIfd> TiffReader::pointed_ifd(const TiffIfd& ifd, uint16_t tag) const {
  const TiffEntry* e = ifd.find(tag);
  if (!e || e->count != 1 || (e->type != kLong && e->type != kIfdType)) return std::nullopt;
  auto off = unsigned_value(*e);
  if (!off || *off == 0 || *off == ifd.offset) return std::nullopt;
  auto sub = read_ifd(*off);
  if (!sub) return std::nullopt;
  return std::move(*sub);
}

std::span<const uint8_t> TiffReader::value_bytes(const TiffEntry& e) const {
  if (!e.in_bounds) return {};
  return bytes_.subspan(size_t(e.value_pos), size_t(e.value_size));
}

std::optional<uint32_t> TiffReader::unsigned_value(const TiffEntry& e, uint32_t index) const {
  if (!e.in_bounds || index >= e.count) return std::nullopt;
  switch (e.type) {
    case kByte: return bytes_[e.value_pos + index];
    case kShort: return u16(e.value_pos + uint64_t(index) * 2);
    case kLong: case kIfdType: return u32(e.value_pos + uint64_t(index) * 4);
    default: return std::nullopt;
  }
}

std::vector<uint32_t> TiffReader::unsigned_values(const TiffEntry& e, size_t max_count) const {
  std::vector<uint32_t> out;
  if (!e.in_bounds) return out;
  const size_t n = std::min<size_t>(e.count, max_count);
  out.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    auto v = unsigned_value(e, i);
    if (!v) break;
    out.push_back(*v);
  }
  return out;
}

std::optional<std::string> TiffReader::ascii_value(const TiffEntry& e) const {
  if (e.type != kAscii || !e.in_bounds) return std::nullopt;
  auto b = value_bytes(e);
  auto zero = std::find(b.begin(), b.end(), uint8_t{0});
  return std::string(b.begin(), zero);
}

std::optional<double> TiffReader::real_value(const TiffEntry& e, uint32_t index) const {
  if (!e.in_bounds || index >= e.count) return std::nullopt;
  const uint64_t sz = type_size(e.type);
  const uint64_t at = e.value_pos + index * sz;
  switch (e.type) {
    // unsigned_value handles these three types and the bounds were tested above, so there is a
    // value to dereference.
    case kByte: case kShort: case kLong: return double(*unsigned_value(e, index));
    case kSByte: return double(int8_t(bytes_[at]));
    case kSShort: return double(int16_t(u16(at)));
    case kSLong: return double(int32_t(u32(at)));
    case kRational: {
      const uint32_t d = u32(at + 4);
      // A zero denominator gives no value instead of infinity or NaN; 1 over 200 gives 0.005.
      if (d == 0) return std::nullopt;
      return double(u32(at)) / double(d);
    }
    case kSRational: {
      const int32_t d = int32_t(u32(at + 4));
      if (d == 0) return std::nullopt;
      return double(int32_t(u32(at))) / double(d);
    }
    case kFloat: {
      uint32_t bits = u32(at);
      float f;
      static_assert(sizeof f == sizeof bits);
      std::memcpy(&f, &bits, 4);
      return double(f);
    }
    case kDouble: {
      uint64_t hi = u32(at), lo = u32(at + 4);
      // hi is simply the first word read: in little order it holds the low half, so the two change
      // places.
      uint64_t bits = order_ == ByteOrder::little ? (lo << 32) | hi : (hi << 32) | lo;
      double d;
      std::memcpy(&d, &bits, 8);
      return d;
    }
    default: return std::nullopt;
  }
}

}  // namespace tarvilo::exif
