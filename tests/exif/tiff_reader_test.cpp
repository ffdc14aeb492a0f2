/*
 * Builds small TIFF and EXIF blocks in memory with the writer, then checks what the reader, the
 * tree copier and the dumper make of them. Most tests go through `tiff_of`, open the result and
 * walk from the directory chain to entries and typed values. Damage comes from patching finished
 * bytes, from writer overrides that store a false count or offset, or from a block laid out by
 * hand. The checks cover both byte orders, looping chains, values outside the data and limits on
 * overlapping directories.
 */
#include <gtest/gtest.h>

#include "exif/dump.h"
#include "exif/tiff.h"
#include "exif/tiff_writer.h"
#include "fixtures/fixtures.h"

namespace tarvilo::exif {
namespace {

using fixtures::Bytes;

// A failed write is recorded without stopping the test, and the caller then gets an empty block.
Bytes tiff_of(std::vector<WriterIfd> chain, ByteOrder order = ByteOrder::little) {
  auto b = write_tiff(chain, order);
  EXPECT_TRUE(b.has_value());
  return b.value_or(Bytes{});
}

TEST(TiffReader, ReadsBothByteOrders) {
  for (ByteOrder order : {ByteOrder::little, ByteOrder::big}) {
    WriterIfd ifd;
    // The tags are added out of order (274, 256, 271) so that the sort check below means
    // something. 70000 does not fit 16 bits, and the make, 18 bytes with its NUL, does not fit an
    // entry's 4-byte value field.
    ifd.add_short(kTagOrientation, {6}).add_long(kTagImageWidth, {70000}).add_ascii(kTagMake, "NIKON CORPORATION");
    ifd.add_rational(282, {{300, 1}});
    const Bytes b = tiff_of({ifd}, order);
    auto r = TiffReader::open(b);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->order(), order);
    auto chain = r->ifd_chain();
    ASSERT_TRUE(chain);
    ASSERT_EQ(chain->size(), 1u);
    const TiffIfd& ifd0 = (*chain)[0];
    EXPECT_EQ(r->unsigned_value(*ifd0.find(kTagOrientation)), 6u);
    EXPECT_EQ(r->unsigned_value(*ifd0.find(kTagImageWidth)), 70000u);
    EXPECT_EQ(r->ascii_value(*ifd0.find(kTagMake)), "NIKON CORPORATION");
    EXPECT_DOUBLE_EQ(r->real_value(*ifd0.find(282)).value_or(0), 300.0);
    // Entries come back sorted by tag, as TIFF requires.
    for (size_t i = 1; i < ifd0.entries.size(); ++i) EXPECT_LT(ifd0.entries[i - 1].tag, ifd0.entries[i].tag);
  }
}

TEST(TiffReader, RefusesBrokenHeadersWithText) {
  for (const auto& c : fixtures::malformed_cases()) {
    if (c.kind != fixtures::Kind::exif) continue;
    SCOPED_TRACE(c.name + ": " + c.fault);
    auto fields = read_exif_fields(c.bytes);
    ASSERT_FALSE(fields);
    EXPECT_FALSE(fields.error().empty());
    // The orientation helper reports no error: on a block that cannot be read it falls back to 1,
    // the upright value.
    EXPECT_EQ(read_exif_orientation(c.bytes), 1);
  }
}

TEST(TiffReader, ChainLoopsEnd) {
  // IFD0 -> IFD1 -> IFD0 ...: the chain stops at the first revisit.
  Bytes b = tiff_of({WriterIfd{}.add_short(kTagOrientation, {3}), WriterIfd{}.add_short(kTagOrientation, {4})});
  auto r = TiffReader::open(b);
  auto chain = r->ifd_chain();
  ASSERT_TRUE(chain);
  ASSERT_EQ(chain->size(), 2u);
  const uint32_t ifd1 = (*chain)[1].offset;
  // A directory is a 2-byte count, 12 bytes per entry, then the 4-byte offset of the next one.
  // With one entry the link sits at `ifd1` + 14.
  const size_t link = ifd1 + 2 + 12 * (*chain)[1].entries.size();
  const uint32_t ifd0 = r->first_ifd_offset();
  // Low byte first, because `tiff_of` writes little-endian unless told otherwise.
  for (int i = 0; i < 4; ++i) b[link + i] = uint8_t(ifd0 >> (8 * i));
  r = TiffReader::open(b);
  chain = r->ifd_chain();
  ASSERT_TRUE(chain);
  EXPECT_EQ(chain->size(), 2u);
  // A directory pointing at itself.
  for (int i = 0; i < 4; ++i) b[link + i] = uint8_t(ifd1 >> (8 * i));
  r = TiffReader::open(b);
  EXPECT_EQ(r->ifd_chain()->size(), 2u);
}

TEST(TiffReader, SubIfdsAndPointers) {
  WriterIfd a, b, exif;
  a.add_long(kTagImageWidth, {1});
  b.add_long(kTagImageWidth, {2});
  exif.add_ascii(kTagDateTimeOriginal, "2024:05:01 12:34:56");
  WriterIfd ifd0;
  ifd0.add_sub_ifds({a, b}).add_child(kTagExifIfd, exif);
  const Bytes bytes = tiff_of({ifd0});
  auto r = TiffReader::open(bytes);
  auto chain = r->ifd_chain();
  auto subs = r->sub_ifds((*chain)[0]);
  ASSERT_EQ(subs.size(), 2u);
  // Reading 2 from the second directory shows that the order of the sub-directories is kept.
  EXPECT_EQ(r->unsigned_value(*subs[1].find(kTagImageWidth)), 2u);
  auto e = r->exif_ifd((*chain)[0]);
  ASSERT_TRUE(e);
  EXPECT_EQ(r->ascii_value(*e->find(kTagDateTimeOriginal)), "2024:05:01 12:34:56");
}

TEST(TiffReader, ValuesOutsideTheDataAreNotRead) {
  WriterIfd ifd;
  WriterEntry huge;  // LONG with 0xFFFFFFFF elements: must not allocate 16 GiB
  huge.tag = 700;
  huge.type = kLong;
  huge.count = 2;
  huge.data = {1, 0, 0, 0, 2, 0, 0, 0};
  // The entry carries two real elements, but the directory states this count instead. At 4 bytes
  // each the size needs more than 32 bits; cut to 32 it would be 0xFFFFFFFC.
  huge.stored_count = 0xFFFFFFFFu;
  ifd.add(huge);
  WriterEntry far;  // offset past the end
  far.tag = kTagMake;
  far.type = kAscii;
  far.count = 40;
  far.data.assign(40, 'x');
  far.stored_offset = 0xFFFFFF00u;
  ifd.add(far);
  WriterEntry odd;  // unknown type
  odd.tag = 800;
  // Without a known type there is no element size, so the value's extent cannot be worked out even
  // though four bytes are present.
  odd.type = 99;
  odd.count = 1;
  odd.data = {1, 2, 3, 4};
  ifd.add(odd);
  const Bytes b = tiff_of({ifd});
  auto r = TiffReader::open(b);
  auto chain = r->ifd_chain();
  ASSERT_TRUE(chain);
  const TiffIfd& d = (*chain)[0];
  // Bad entries stay listed and can be found by tag. Only their values are withheld: `in_bounds`
  // is false and the accessors return nothing.
  for (uint16_t tag : {uint16_t(700), kTagMake, uint16_t(800)}) {
    const TiffEntry* e = d.find(tag);
    ASSERT_NE(e, nullptr);
    EXPECT_FALSE(e->in_bounds);
    EXPECT_TRUE(r->value_bytes(*e).empty());
    EXPECT_FALSE(r->unsigned_value(*e));
    EXPECT_TRUE(r->unsigned_values(*e).empty());
  }
  EXPECT_FALSE(r->ascii_value(*d.find(kTagMake)));
  // Copying such a directory drops what cannot be read.
  auto tree = copy_tiff_tree(*r);
  ASSERT_TRUE(tree);
  EXPECT_TRUE((*tree)[0].entries.empty());
}

// Directories may overlap. In this big-endian block every entry is an inline
// SubIFDs pointer (count 1) to the start of some other entry, and the two
// bytes before an entry (the low half of the previous pointer) read as that
// directory's entry count: a few hundred directories of hundreds of pointer
// entries each. Copying and listing it must stay within their budgets.
TEST(TiffReader, OverlappingDirectoriesStayBounded) {
  // 7 shares no factor with 300, so any 300 consecutive entries point at 300 different places.
  // Example: target(0) is 32, the last two bytes of entry 1, whose pointer is target(1) = 116; the
  // directory read at 32 therefore claims 116 entries.
  constexpr uint32_t kSpread = 300, kEntries = 12 * kSpread + 16;
  auto target = [](uint32_t i) { return 8 + 12 * ((i * 7 + 1) % kSpread + 1); };  // an entry's last 2 bytes + 2
  Bytes b = {'M', 'M', 0, 42, 0, 0, 0, 8};
  auto put16 = [&](uint32_t v) { b.push_back(uint8_t(v >> 8)); b.push_back(uint8_t(v)); };
  put16(kEntries);
  // Each round writes 12 bytes: tag, type, a 32-bit count of 1 and a 32-bit offset. The largest
  // target is 3608, so the offset's high half is 0.
  for (uint32_t i = 0; i < kEntries; ++i) {
    put16(kTagSubIfds);
    put16(kLong);
    put16(0);
    put16(1);
    put16(0);
    put16(target(i));
  }
  put16(0);
  put16(0);
  auto r = TiffReader::open(b);
  ASSERT_TRUE(r);
  auto ifd0 = r->read_ifd(8);
  ASSERT_TRUE(ifd0);
  auto inner = r->read_ifd(target(0));
  ASSERT_TRUE(inner);
  EXPECT_GT(inner->entries.size(), 8u);  // the construction works as described
  auto tree = copy_tiff_tree(*r);
  // The copy fails as a whole when its budget runs out, while the dump below still returns text
  // and notes what it left out.
  ASSERT_FALSE(tree);
  EXPECT_EQ(tree.error(), "TIFF structure has too many directories or entries to copy");
  const std::string dump = dump_tiff(*r);
  EXPECT_NE(dump.find("further directories left out"), std::string::npos);
  EXPECT_LT(dump.size(), 64u << 20);
}

TEST(TiffWriter, CopyKeepsMeaningAcrossByteOrders) {
  WriterIfd ifd0 = fixtures::exif_ifd0({.orientation = 8, .make = "Canon", .date_time_original = "2020:02:29 23:59:59"});
  ifd0.add_rational(282, {{72, 1}});
  // The blob's offset is stored as a number in the directory, so a copy must move the bytes and
  // write the new offset, not carry over the old one.
  ifd0.add_blobs(kTagJpegInterchange, kTagJpegInterchangeLength, {Bytes{0xFF, 0xD8, 0xFF, 0xD9}});
  const Bytes be = tiff_of({ifd0}, ByteOrder::big);
  auto r = TiffReader::open(be);
  ASSERT_EQ(r->order(), ByteOrder::big);
  auto tree = copy_tiff_tree(*r);
  ASSERT_TRUE(tree);
  const Bytes le = tiff_of(*tree, ByteOrder::little);
  auto r2 = TiffReader::open(le);
  auto f = read_exif_fields(le);
  ASSERT_TRUE(f);
  EXPECT_EQ(r2->order(), ByteOrder::little);
  EXPECT_EQ(read_exif_orientation(le), 8);
  EXPECT_EQ(f->reader.ascii_value(*f->tiff_field(kTagMake)), "Canon");
  EXPECT_DOUBLE_EQ(f->reader.real_value(*f->tiff_field(282)).value_or(0), 72.0);
  ASSERT_NE(f->exif_field(kTagDateTimeOriginal), nullptr);
  const TiffEntry* off = f->tiff_field(kTagJpegInterchange);
  const TiffEntry* len = f->tiff_field(kTagJpegInterchangeLength);
  ASSERT_TRUE(off && len);
  const uint32_t o = *f->reader.unsigned_value(*off), n = *f->reader.unsigned_value(*len);
  ASSERT_EQ(n, 4u);
  // First and last byte of the blob, found through the copied offset: a stale offset would miss
  // them.
  EXPECT_EQ(le[o], 0xFF);
  EXPECT_EQ(le[o + 3], 0xD9);
}

}  // namespace
}  // namespace tarvilo::exif
