// The Nikon AF-point reader over generated NEF and JPEG files: the points of
// the D750 and D800 tables, the cameras, focus modes and AF systems it must
// refuse, and damaged data that must answer none without reading outside.
#include "imaging/nikon_af.h"

#include <random>

#include "fixtures/analysis_photos.h"
#include "imaging_test_util.h"

namespace tarvilo::testing {
namespace {

using fixtures::NikonAfSpec;

// Most tests build a NEF or JPEG from a NikonAfSpec and ask read_nikon_af_point for the focus
// point, given as fractions of the picture's width and height. The spec's defaults describe a
// photo that has a point, so a test names just the fields it changes. The segment walk and the
// damage test skip the disk and call nikon_af_point_from_bytes on buffers, and read_nikon_af_info
// is run directly on a bare maker note. af_point_cell, the step from point number to grid cell, is
// checked separately.
class NikonAf : public ImagingTest {};

TEST_F(NikonAf, PointsOnTheD750AndD800Grids) {
  struct Case {
    std::string name;
    Bytes bytes;
    double x, y;
  };
  // Point 1 is the centre of the grid, hence 0.5 and 0.5.
  const NikonAfSpec d750{.primary_point = 1};
  const NikonAfSpec a1{.model = "NIKON D800", .primary_point = 46};
  // The byte order of the maker note is set apart from that of the file around it: this spec sets
  // the first, the next one the second. Point 49 lies in the middle row, so its y is 2456 / 4912 =
  // 0.5.
  const NikonAfSpec c1{.model = "NIKON D800E", .primary_point = 49, .note_order = exif::ByteOrder::big};
  const NikonAfSpec big{.model = "NIKON D810", .primary_point = 46, .file_order = exif::ByteOrder::big};
  for (const Case& c : {
           Case{"d750.jpg", fixtures::nikon_af_jpeg(d750), 0.5, 0.5},
           Case{"d750.nef", fixtures::nikon_af_nef(d750), 0.5, 0.5},
           Case{"a1.nef", fixtures::nikon_af_nef(a1), 2195.0 / 7360, 1816.0 / 4912},
           Case{"a1.jpg", fixtures::nikon_af_jpeg(a1), 2195.0 / 7360, 1816.0 / 4912},
           Case{"c1.nef", fixtures::nikon_af_nef(c1), 1850.0 / 7360, 2456.0 / 4912},
           Case{"c1.jpg", fixtures::nikon_af_jpeg(c1), 1850.0 / 7360, 2456.0 / 4912},
           Case{"big.nef", fixtures::nikon_af_nef(big), 2195.0 / 7360, 1816.0 / 4912},
       }) {
    auto p = read_nikon_af_point(photo(c.name, c.bytes));
    ASSERT_TRUE(p) << c.name;
    EXPECT_DOUBLE_EQ(p->x, c.x) << c.name;
    EXPECT_DOUBLE_EQ(p->y, c.y) << c.name;
  }
}

// A cell is column then row, both counted from 0. The letter of a point's label is the row and the
// number is the column plus one, so C6 is {5, 2}. Valid numbers run from 1 to 51, and the loop
// holds them inside the 11 by 5 grid.
TEST_F(NikonAf, CellsOfEveryPoint) {
  EXPECT_EQ(af_point_cell(1), (std::pair<uint32_t, uint32_t>{5, 2}));    // C6
  EXPECT_EQ(af_point_cell(46), (std::pair<uint32_t, uint32_t>{1, 0}));   // A1
  EXPECT_EQ(af_point_cell(49), (std::pair<uint32_t, uint32_t>{0, 2}));   // C1
  EXPECT_EQ(af_point_cell(31), (std::pair<uint32_t, uint32_t>{10, 2}));  // C11
  EXPECT_FALSE(af_point_cell(0));
  EXPECT_FALSE(af_point_cell(52));
  for (uint32_t n = 1; n <= 51; ++n) {
    auto cell = af_point_cell(n);
    ASSERT_TRUE(cell) << n;
    EXPECT_LE(cell->first, 10u);
    EXPECT_LE(cell->second, 4u);
  }
}

TEST_F(NikonAf, RefusedCamerasModesAndSystems) {
  struct Case {
    std::string name;
    NikonAfSpec spec;
    bool found;
  };
  // Built by count because a string literal made into a std::string would end at its first NUL.
  const std::string zeros(2, '\0');
  // The first row is the positive control: blanks and NULs after the model name are accepted.
  // Lower case and a leading blank are not, and the remaining rows change one field each.
  for (const Case& c : {
           Case{"padded", {.model = "NIKON D750   " + zeros}, true},
           Case{"lower", {.model = "Nikon D750"}, false},
           Case{"leading", {.model = " NIKON D750"}, false},
           Case{"z6", {.model = "NIKON Z 6_2"}, false},
           Case{"empty", {.model = ""}, false},
           Case{"afs", {.focus_mode = "AF-S  "}, false},
           Case{"manual", {.focus_mode = "MF"}, false},
           Case{"no_info", {.af_info = false}, false},
           Case{"version", {.af_version = "0101"}, false},
           Case{"contrast", {.contrast_af = 1}, false},
           Case{"phase_off", {.phase_af = 0}, false},
           Case{"point_0", {.primary_point = 0}, false},
           Case{"point_52", {.primary_point = 52}, false},
       }) {
    const bool got = read_nikon_af_point(photo(c.name + ".jpg", fixtures::nikon_af_jpeg(c.spec))).has_value();
    EXPECT_EQ(got, c.found) << c.name;
  }
  // Another make's photo without a maker note.
  fixtures::JpegSpec canon;
  canon.exif = fixtures::ExifSpec{.make = "Canon", .model = "Canon EOS R5"};
  EXPECT_FALSE(read_nikon_af_point(photo("canon.jpg", fixtures::make_jpeg(canon))));
  // A path that cannot be read gives no point, the same answer as a photo without one.
  EXPECT_FALSE(read_nikon_af_point(photos_ / "missing.jpg"));
  EXPECT_FALSE(read_nikon_af_point(photo("png.png", fixtures::make_png({}))));
}

// The APP1 must come before the start of scan, and an XMP APP1 is no EXIF.
TEST_F(NikonAf, JpegSegmentWalk) {
  const Bytes block = fixtures::nikon_exif_block({});
  // Marker, two length bytes filled in below, then the "Exif" identifier with its two NULs.
  Bytes app1 = {0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
  app1.insert(app1.end(), block.begin(), block.end());
  // A segment's length counts its own two bytes but not the marker. A block of 300 bytes makes
  // app1 310 long and len 308, stored high byte first as 0x01 0x34.
  const size_t len = app1.size() - 2;
  app1[2] = uint8_t(len >> 8);
  app1[3] = uint8_t(len);
  // Start of image followed by a start of scan with an empty body. The walk has to stop there and
  // must not reach the valid APP1 behind it.
  Bytes after = {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02};
  after.insert(after.end(), app1.begin(), app1.end());
  EXPECT_FALSE(nikon_af_point_from_bytes(after));
  Bytes before = {0xFF, 0xD8};
  before.insert(before.end(), app1.begin(), app1.end());
  // The same segment is accepted in front, even with no scan after it, so the refusal above is due
  // to the order.
  EXPECT_TRUE(nikon_af_point_from_bytes(before));
  const std::string xmp = "http://ns.adobe.com/xap/1.0/";
  // The 3 stands for the two length bytes and the closing NUL. With 28 characters of text the
  // length is 31, which fits the low byte.
  Bytes xmp_only = {0xFF, 0xD8, 0xFF, 0xE1, 0, uint8_t(xmp.size() + 3)};
  xmp_only.insert(xmp_only.end(), xmp.begin(), xmp.end());
  xmp_only.push_back(0);
  EXPECT_FALSE(nikon_af_point_from_bytes(xmp_only));
}

// Every truncation and many corruptions of real files: none or a point,
// never a read outside the data (the sanitizer build checks that).
TEST_F(NikonAf, DamagedDataNeverReadsOutside) {
  const Bytes nef = fixtures::nikon_af_nef({.model = "NIKON D800", .primary_point = 46}, fixtures::make_jpeg({}));
  const Bytes jpg = fixtures::nikon_af_jpeg({});
  for (const Bytes* file : {&nef, &jpg}) {
    // The lengths are 0, 7, 14 and so on. As the step is odd, the cuts fall at changing positions
    // within two-byte and four-byte fields.
    for (size_t n = 0; n < file->size(); n += 7) {
      // The copy has exactly n bytes of its own, so a read past the cut leaves the allocation and
      // the sanitizer reports it. A view into the full file would hide it.
      const std::vector<uint8_t> cut(file->begin(), file->begin() + n);
      (void)nikon_af_point_from_bytes(cut);
    }
    // The fixed seed repeats the same corruptions on each run, so a failure can be reproduced.
    std::mt19937 rng(5);
    for (int i = 0; i < 3000; ++i) {
      Bytes bad = *file;
      // Up to four bytes change, within the first 600 or within the whole file when it is shorter.
      for (int k = 0; k < 4; ++k) bad[rng() % std::min<size_t>(bad.size(), 600)] = uint8_t(rng());
      (void)nikon_af_point_from_bytes(bad);
    }
  }
  const Bytes note = fixtures::nikon_maker_note({});
  for (size_t n = 0; n <= note.size(); ++n) (void)read_nikon_af_info(std::span(note.data(), n));
  // The intact note must still parse, otherwise the loop above would have exercised nothing but
  // early refusals.
  EXPECT_TRUE(read_nikon_af_info(note));
}

}  // namespace
}  // namespace tarvilo::testing
