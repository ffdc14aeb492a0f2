/*
 * Builds a tree of directories, by hand or from an existing reader, and serialises it into one
 * TIFF byte block. Element data is kept little-endian whatever the target, and place converts it
 * to the output order when write_tiff runs. Layout happens only then: place appends a directory,
 * puts children, blobs and long values behind it, and patches their offsets back into the reserved
 * slots. copy_tiff_tree follows pointer tags into child directories under a shared budget, so
 * those offsets are rebuilt on writing rather than carried over.
 */
#include "exif/tiff_writer.h"

#include <algorithm>
#include <unordered_set>

namespace tarvilo::exif {
namespace {

WriterEntry make_entry(uint16_t tag, uint16_t type, uint32_t count, std::vector<uint8_t> data) {
  WriterEntry e;
  e.tag = tag;
  e.type = type;
  e.count = count;
  e.data = std::move(data);
  return e;
}

void put_le(std::vector<uint8_t>& out, uint64_t v, unsigned n) {
  for (unsigned i = 0; i < n; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

// Width of the unit that byte order applies to: rationals are two LONGs.
unsigned swap_unit(uint16_t type) {
  // Reversing all 8 bytes at once would also swap numerator and denominator, so 1/200 would come
  // out as 200/1.
  if (type == kRational || type == kSRational) return 4;
  return type_size(type);
}

struct Out {
  std::vector<uint8_t> buf;
  ByteOrder order;
  bool too_big = false;

  void align() {
    if (buf.size() & 1) buf.push_back(0);
  }
  // Past 4 GiB the returned offset wraps, so too_big is latched and write_tiff discards the result
  // at the end; callers in between need no check.
  uint32_t pos() {
    if (buf.size() > 0xFFFFFFFFu) too_big = true;
    return uint32_t(buf.size());
  }
  // Overwrites bytes that must already exist in buf. For v 258 and n 2 it stores 02 01 in little
  // order and 01 02 in big order.
  void set(size_t at, uint64_t v, unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
      const unsigned shift = order == ByteOrder::little ? 8 * i : 8 * (n - 1 - i);
      buf[at + i] = uint8_t(v >> shift);
    }
  }
  // Element bytes in the output order.
  std::vector<uint8_t> ordered(const WriterEntry& e) {
    std::vector<uint8_t> d = e.data;
    const unsigned u = swap_unit(e.type);
    if (order == ByteOrder::big && u > 1)
      for (size_t i = 0; i + u <= d.size(); i += u) std::reverse(d.begin() + long(i), d.begin() + long(i + u));
    return d;
  }
};

uint32_t place(Out& out, const WriterIfd& ifd);

// Writes one directory (and everything it points to) and answers its offset.
uint32_t place(Out& out, const WriterIfd& ifd) {
  std::vector<const WriterEntry*> entries;
  for (const auto& e : ifd.entries) entries.push_back(&e);
  if (!ifd.keep_order)
    std::stable_sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->tag < b->tag; });
  out.align();
  const uint32_t at = out.pos();
  // The count field has two bytes, so entries past 65,535 are not written; write_tiff applies the
  // same limit to find the link.
  const size_t n = std::min<size_t>(entries.size(), 0xFFFF);
  // The whole directory is reserved before anything it points to, so its slots stay at fixed
  // positions while children and values are appended. The zeroed last 4 bytes mean no next
  // directory unless write_tiff fills them.
  out.buf.resize(out.buf.size() + 2 + 12 * n + 4, 0);
  out.set(at, n, 2);
  for (size_t i = 0; i < n; ++i) {
    const WriterEntry& e = *entries[i];
    const size_t slot = at + 2 + 12 * i;
    std::vector<uint8_t> value;
    uint32_t count = e.count;
    if (!e.children.empty()) {
      count = uint32_t(e.children.size());
      // A child is written completely, with its own descendants, before its offset is noted. One
      // child gives 4 bytes, which fit in the slot; two give 8, which need a separate array behind
      // the children.
      for (const auto& child : e.children) put_le(value, place(out, child), 4);
    } else if (!e.blobs.empty()) {
      count = uint32_t(e.blobs.size());
      for (const auto& blob : e.blobs) {
        out.align();
        put_le(value, out.pos(), 4);
        out.buf.insert(out.buf.end(), blob.begin(), blob.end());
      }
    } else {
      value = out.ordered(e);
    }
    if (!e.children.empty() || !e.blobs.empty()) {
      // Offsets were gathered little-endian; store them in the file's order.
      WriterEntry tmp;
      tmp.type = kLong;
      tmp.data = std::move(value);
      value = out.ordered(tmp);
    }
    out.set(slot, e.tag, 2);
    out.set(slot + 2, (!e.children.empty() || !e.blobs.empty()) ? uint16_t(kLong) : e.type, 2);
    out.set(slot + 4, e.stored_count.value_or(count), 4);
    // A forced offset is written as it is and the value bytes gathered above are left out;
    // children or blobs are already in buf by then.
    if (e.stored_offset) {
      out.set(slot + 8, *e.stored_offset, 4);
    } else if (value.size() <= 4) {
      // The slot was zeroed, so a shorter value is padded: one SHORT leaves the last two bytes 0.
      std::copy(value.begin(), value.end(), out.buf.begin() + long(slot + 8));
    } else {
      out.align();
      out.set(slot + 8, out.pos(), 4);
      out.buf.insert(out.buf.end(), value.begin(), value.end());
    }
  }
  return at;
}

}  // namespace

WriterIfd& WriterIfd::add(WriterEntry e) {
  entries.push_back(std::move(e));
  return *this;
}

WriterIfd& WriterIfd::remove(uint16_t tag) {
  std::erase_if(entries, [&](const WriterEntry& e) { return e.tag == tag; });
  return *this;
}

// The pointer leads into entries and can dangle after the next add or remove.
WriterEntry* WriterIfd::find(uint16_t tag) {
  for (auto& e : entries)
    if (e.tag == tag) return &e;
  return nullptr;
}

WriterIfd& WriterIfd::add_byte(uint16_t tag, std::vector<uint8_t> values) {
  const auto count = uint32_t(values.size());
  WriterEntry e = make_entry(tag, kByte, count, std::move(values));
  return add(std::move(e));
}

WriterIfd& WriterIfd::add_short(uint16_t tag, std::vector<uint16_t> values) {
  WriterEntry e = make_entry(tag, kShort, uint32_t(values.size()), {});
  for (auto v : values) put_le(e.data, v, 2);
  return add(std::move(e));
}

WriterIfd& WriterIfd::add_long(uint16_t tag, std::vector<uint32_t> values) {
  WriterEntry e = make_entry(tag, kLong, uint32_t(values.size()), {});
  for (auto v : values) put_le(e.data, v, 4);
  return add(std::move(e));
}

WriterIfd& WriterIfd::add_rational(uint16_t tag, std::vector<std::pair<uint32_t, uint32_t>> values) {
  WriterEntry e = make_entry(tag, kRational, uint32_t(values.size()), {});
  for (auto [n, d] : values) {
    put_le(e.data, n, 4);
    put_le(e.data, d, 4);
  }
  return add(std::move(e));
}

WriterIfd& WriterIfd::add_ascii(uint16_t tag, std::string_view text) {
  // The count includes the closing zero, so a two-letter text is stored with count 3.
  WriterEntry e = make_entry(tag, kAscii, uint32_t(text.size() + 1), std::vector<uint8_t>(text.begin(), text.end()));
  e.data.push_back(0);
  return add(std::move(e));
}

WriterIfd& WriterIfd::add_undefined(uint16_t tag, std::vector<uint8_t> bytes) {
  const auto count = uint32_t(bytes.size());
  WriterEntry e = make_entry(tag, kUndefined, count, std::move(bytes));
  return add(std::move(e));
}

WriterIfd& WriterIfd::add_child(uint16_t tag, WriterIfd child) {
  WriterEntry e = make_entry(tag, kLong, 1, {});
  e.children.push_back(std::move(child));
  return add(std::move(e));
}

WriterIfd& WriterIfd::add_sub_ifds(std::vector<WriterIfd> children) {
  WriterEntry e = make_entry(kTagSubIfds, kLong, uint32_t(children.size()), {});
  e.children = std::move(children);
  return add(std::move(e));
}

WriterIfd& WriterIfd::add_blobs(uint16_t offsets_tag, uint16_t lengths_tag, std::vector<std::vector<uint8_t>> blobs) {
  // The lengths must be taken before blobs is moved into the entry. A lengths_tag of 0 leaves them
  // out.
  if (lengths_tag != 0) {
    std::vector<uint32_t> lengths;
    for (const auto& b : blobs) lengths.push_back(uint32_t(b.size()));
    add_long(lengths_tag, std::move(lengths));
  }
  WriterEntry e = make_entry(offsets_tag, kLong, uint32_t(blobs.size()), {});
  e.blobs = std::move(blobs);
  return add(std::move(e));
}

Result<std::vector<uint8_t>> write_tiff(const std::vector<WriterIfd>& chain, ByteOrder order, size_t header_size) {
  Out out{{}, order};
  out.buf = order == ByteOrder::little ? std::vector<uint8_t>{'I', 'I', 42, 0, 0, 0, 0, 0}
                                       : std::vector<uint8_t>{'M', 'M', 0, 42, 0, 0, 0, 0};
  // Extra header bytes stay zero and push the first directory back; a size of 8 or less leaves the
  // standard header.
  if (header_size > 8) out.buf.resize(header_size, 0);
  size_t link = 4;  // where the offset of the next directory goes
  for (const auto& ifd : chain) {
    const uint32_t at = place(out, ifd);
    out.set(link, at, 4);
    const size_t n = std::min<size_t>(ifd.entries.size(), 0xFFFF);
    // The link follows the entries: a directory at 8 with 3 entries has it at 8 + 2 + 36 = 46. The
    // last directory's link keeps its zero.
    link = at + 2 + 12 * n;
  }
  if (out.too_big || out.buf.size() > 0xFFFFFFFFu) return fail("TIFF structure larger than 4 GiB");
  return std::move(out.buf);
}

namespace {

bool is_pointer_tag(uint16_t tag) {
  return tag == kTagExifIfd || tag == kTagGpsIfd || tag == kTagInteropIfd || tag == kTagSubIfds;
}

// Copies one entry's elements into the writer's little-endian form.
WriterEntry copy_entry(const TiffReader& r, const TiffEntry& e) {
  WriterEntry w = make_entry(e.tag, e.type, e.count, {});
  auto bytes = r.value_bytes(e);
  w.data.assign(bytes.begin(), bytes.end());
  const unsigned u = swap_unit(e.type);
  if (r.order() == ByteOrder::big && u > 1)
    for (size_t i = 0; i + u <= w.data.size(); i += u) std::reverse(w.data.begin() + long(i), w.data.begin() + long(i + u));
  return w;
}

// Shared by the whole copy, since directories can overlap or point at each other. seen stops an
// offset from being followed twice, and exceeded makes the recursion unwind.
struct CopyBudget {
  std::unordered_set<uint32_t> seen;
  size_t directories = 0;
  size_t entries = 0;
  bool exceeded = false;
};

WriterIfd copy_ifd(const TiffReader& r, const TiffIfd& ifd, CopyBudget& budget, int depth) {
  WriterIfd out;
  const TiffEntry* thumb_len = ifd.find(kTagJpegInterchangeLength);
  for (const auto& e : ifd.entries) {
    // This also drops entries of unknown type, which read_ifd never marks as in bounds.
    if (!e.in_bounds) continue;
    if (is_pointer_tag(e.tag) && (e.type == kLong || e.type == kIfdType)) {
      // Chain directories have depth 0, so children are copied down to depth 4 and pointers found
      // there are dropped.
      if (depth >= 4) continue;
      WriterEntry w = make_entry(e.tag, kLong, 0, {});
      for (uint32_t off : r.unsigned_values(e, 64)) {
        if (!budget.seen.insert(off).second) continue;
        auto child = r.read_ifd(off);
        if (!child) continue;
        if (++budget.directories > kMaxTreeDirectories ||
            (budget.entries += child->entries.size()) > kMaxChainEntries) {
          // The partial tree returned here is thrown away by copy_tiff_tree, which tests the flag
          // after each chain directory.
          budget.exceeded = true;
          return out;
        }
        w.children.push_back(copy_ifd(r, *child, budget, depth + 1));
        if (budget.exceeded) return out;
      }
      if (!w.children.empty()) out.add(std::move(w));
      continue;
    }
    if (e.tag == kTagJpegInterchange && thumb_len) {
      auto off = r.unsigned_value(e);
      auto len = r.unsigned_value(*thumb_len);
      // The bytes are taken along as a blob so that place can give them a new offset. The sum is
      // made in 64 bits so that it cannot wrap below the size.
      if (off && len && uint64_t(*off) + *len <= r.bytes().size()) {
        WriterEntry w = make_entry(e.tag, kLong, 1, {});
        auto b = r.bytes().subspan(*off, *len);
        w.blobs.emplace_back(b.begin(), b.end());
        out.add(std::move(w));
      }
      continue;
    }
    out.add(copy_entry(r, e));
  }
  return out;
}

}  // namespace

Result<std::vector<WriterIfd>> copy_tiff_tree(const TiffReader& reader, size_t max_ifds) {
  auto chain = reader.ifd_chain(max_ifds);
  if (!chain) return fail(std::move(chain).error());
  CopyBudget budget;
  for (const auto& ifd : *chain) {
    // The chain offsets are entered before any copying; otherwise a pointer to a later chain
    // directory would copy it a second time as a child.
    budget.seen.insert(ifd.offset);
    budget.entries += ifd.entries.size();
  }
  std::vector<WriterIfd> out;
  for (const auto& ifd : *chain) {
    out.push_back(copy_ifd(reader, ifd, budget, 0));
    if (budget.exceeded) return fail("TIFF structure has too many directories or entries to copy");
  }
  return out;
}

}  // namespace tarvilo::exif
