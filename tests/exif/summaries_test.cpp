// The EXIF panel rows and the filter's index entries of generated photos,
// text for text against the display forms, odd stored types included.
#include "exif/summaries.h"

#include <gtest/gtest.h>

#include "fixtures/analysis_photos.h"

namespace tarvilo::exif {
namespace {

using fixtures::Bytes;

// Lays out shorts low byte first: 400 is 0x0190 and becomes 0x90, 0x01.
Bytes le_u16(std::vector<uint16_t> v) {
  Bytes b;
  for (auto x : v) b.insert(b.end(), {uint8_t(x), uint8_t(x >> 8)});
  return b;
}

// A photo carrying every field of the panel and the index.
Bytes full_block(ByteOrder order = ByteOrder::little) {
  WriterIfd ifd0;
  ifd0.add_ascii(kTagMake, "Canon");
  ifd0.add_ascii(kTagModel, "Canon EOS R5");
  ifd0.add_ascii(kTagSoftware, "Tarvilo 1.0");
  ifd0.add_ascii(kTagCopyright, "\xc2\xa9 Ann \"A\\B\"");
  ifd0.add_short(kTagOrientation, {1});
  WriterIfd sub;
  sub.add_ascii(kTagDateTimeOriginal, "2024:05:01 09:30:15");
  sub.add_rational(kTagExposureTime, {{1, 200}});
  sub.add_rational(kTagFNumber, {{56, 10}});
  sub.add_short(kTagPhotographicSensitivity, {400});
  sub.add_rational(kTagFocalLength, {{240, 10}});
  sub.add_short(kTagFocalLength35mm, {0});
  sub.add(fixtures::srational_entry(kTagExposureBias, {{-2, 3}}));
  sub.add_short(kTagMeteringMode, {7});
  sub.add_short(kTagExposureProgram, {3});
  sub.add_short(kTagWhiteBalance, {2});
  sub.add_short(kTagFlash, {0x41});
  sub.add_ascii(kTagLensModel, "RF24-70mm F2.8 L IS USM");
  sub.add_long(kTagPixelXDimension, {8192});
  sub.add_short(kTagPixelYDimension, {5464});
  return fixtures::exif_block_of(ifd0, sub, order);
}

// Parses a block for the row and index functions, and adds the reader's own text to the message
// when parsing fails.
ExifFields fields_of(const Bytes& block) {
  auto f = read_exif_fields(block);
  EXPECT_TRUE(f) << (f ? "" : f.error());
  return *f;
}

// The list fixes the order of the rows as well as their texts. Flash 0x41 has bits 0 and 6 set,
// read as fired and red-eye reduction, and the bias of -2/3 is printed with all the digits of its
// double.
TEST(ExifSummaries, EveryRowOfAFullPhoto) {
  const std::vector<std::pair<std::string, std::string>> want = {
      {"メーカー", "\"Canon\""},
      {"モデル", "\"Canon EOS R5\""},
      {"撮影日時", "2024-05-01 09:30:15"},
      {"シャッター速度", "1/200 s"},
      {"絞り値", "f/5.6"},
      {"ISO", "400"},
      {"焦点距離", "24 mm"},
      {"35mm換算", "unknown mm"},
      {"露出補正", "-0.6666666666666666 EV"},
      {"測光モード", "[reserved metering mode 7]"},
      {"露出プログラム", "aperture priority"},
      {"ホワイトバランス", "[reserved white balance mode 2]"},
      {"フラッシュ", "fired, no return light detection function, auto mode 0 (unknown), red-eye reduction"},
      {"レンズ", "\"RF24-70mm F2.8 L IS USM\""},
      {"幅 (px)", "8192 pixels"},
      {"高さ (px)", "5464 pixels"},
      {"ソフトウェア", "\"Tarvilo 1.0\""},
      {"著作権", "\"\\xc2\\xa9 Ann \\\"A\\\\B\\\"\""},
  };
  // The byte order may change only how the block is stored, so both runs must give the same texts.
  for (ByteOrder order : {ByteOrder::little, ByteOrder::big}) {
    const Bytes block = full_block(order);
    const auto rows = exif_rows(fields_of(block));
    // Stops the test on a mismatch, because the loop below indexes both lists by the same number.
    ASSERT_EQ(rows.size(), want.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].label, want[i].first);
      EXPECT_EQ(rows[i].value, want[i].second) << want[i].first;
    }
    const ExifIndexEntry e = exif_index_entry(fields_of(block));
    // Make and model are joined by one space, and each keeps its own quotes.
    EXPECT_EQ(e.camera, "\"Canon\" \"Canon EOS R5\"");
    EXPECT_EQ(e.lens, "\"RF24-70mm F2.8 L IS USM\"");
    EXPECT_EQ(e.focal_length, "24 mm");
    EXPECT_EQ(e.iso, "400");
    EXPECT_EQ(e.taken_at, "2024-05-01 09:30:15");
  }
}

// One field per case: its tag, where it lives, how it is stored, and the
// display text the panel shows (empty: no row).
struct FieldCase {
  const char* name;
  // Decides the directory the entry is written to: main goes into the first one, anything else
  // into the EXIF one.
  Group group;
  WriterEntry entry;
  std::string want;
};

// Goes through a temporary directory to borrow the writer's encoding of rationals, then keeps just
// the entry.
WriterEntry rational(uint16_t tag, std::vector<std::pair<uint32_t, uint32_t>> v) {
  WriterIfd tmp;
  tmp.add_rational(tag, v);
  return tmp.entries[0];
}
// The count is the number of values, not of bytes: two shorts are count 2 with 4 bytes of data.
WriterEntry shorts(uint16_t tag, std::vector<uint16_t> v) {
  return fixtures::raw_entry(tag, kShort, uint32_t(v.size()), le_u16(v));
}

// Exposures under a second are shown as one over the reciprocal: 10/2500 is 1/250, and 3/10 is
// 1/3.3333333333333335. From one second up the plain number is shown, and 0/1 stays as it is
// because it has no reciprocal. A zero denominator must not fail: 0/0 gives NaN, 1/0 gives inf and
// -1/0 gives -inf.
TEST(ExifSummaries, DisplayFormsOfSingleFields) {
  // The flash values are bit fields. Bit 0 is fired, bits 1 and 2 are the return light, and bits 3
  // and 4 are the mode: 9 is 1 + 8, fired and forced; 16 is mode 2, suppressed; 25 is 1 + 24,
  // fired and auto. The value 2 gives return light status 1, which is reserved. Fields of an
  // unexpected type fall back to a plain form, such as 5/1 for a rational metering mode, and a
  // date that does not fit the pattern is shown as quoted text.
  const std::vector<FieldCase> cases = {
      {"exposure 2/1", Group::exif, rational(kTagExposureTime, {{2, 1}}), "2 s"},
      {"exposure 0/1", Group::exif, rational(kTagExposureTime, {{0, 1}}), "0/1 s"},
      {"exposure 10/2500", Group::exif, rational(kTagExposureTime, {{10, 2500}}), "1/250 s"},
      {"exposure 3/10", Group::exif, rational(kTagExposureTime, {{3, 10}}), "1/3.3333333333333335 s"},
      {"exposure 30/1", Group::exif, rational(kTagExposureTime, {{30, 1}}), "30 s"},
      {"exposure 0/0", Group::exif, rational(kTagExposureTime, {{0, 0}}), "NaN s"},
      {"exposure short", Group::exif, shorts(kTagExposureTime, {5}), "5 s"},
      {"fnumber 0/0", Group::exif, rational(kTagFNumber, {{0, 0}}), "f/NaN"},
      {"focal 1/0", Group::exif, rational(kTagFocalLength, {{1, 0}}), "inf mm"},
      {"focal 50/1", Group::exif, rational(kTagFocalLength, {{50, 1}}), "50 mm"},
      {"focal 28/10", Group::exif, rational(kTagFocalLength, {{28, 10}}), "2.8 mm"},
      {"bias -1/0", Group::exif, fixtures::srational_entry(kTagExposureBias, {{-1, 0}}), "-inf EV"},
      {"bias 1/3,2/3", Group::exif, fixtures::srational_entry(kTagExposureBias, {{1, 3}, {0, 1}}),
       "0.3333333333333333, 0 EV"},
      {"35mm 75", Group::exif, shorts(kTagFocalLength35mm, {75}), "75 mm"},
      {"date blank", Group::exif, fixtures::ascii_entry(kTagDateTimeOriginal, std::string("    :  :     :  :  ") + '\0'),
       "unknown"},
      {"date spaces", Group::exif, fixtures::ascii_entry(kTagDateTimeOriginal, std::string(19, ' ') + '\0'), "unknown"},
      {"date short", Group::exif, fixtures::ascii_entry(kTagDateTimeOriginal, std::string("2024/05/01") + '\0'),
       "\"2024/05/01\""},
      {"date letters", Group::exif, fixtures::ascii_entry(kTagDateTimeOriginal, std::string("2024:O5:01 09:30:15") + '\0'),
       "\"2024:O5:01 09:30:15\""},
      {"date long", Group::exif, fixtures::ascii_entry(kTagDateTimeOriginal, std::string("2024:05:01 09:30:15.123") + '\0'),
       "2024-05-01 09:30:15"},
      {"metering 5", Group::exif, shorts(kTagMeteringMode, {5}), "pattern"},
      {"metering 255", Group::exif, shorts(kTagMeteringMode, {255}), "other"},
      {"metering rational", Group::exif, rational(kTagMeteringMode, {{5, 1}}), "5/1"},
      {"program 9", Group::exif, shorts(kTagExposureProgram, {9}), "[reserved exposure program 9]"},
      {"program 0", Group::exif, shorts(kTagExposureProgram, {0}), "not defined"},
      {"wb 1", Group::exif, shorts(kTagWhiteBalance, {1}), "manual white balance"},
      {"flash 0", Group::exif, shorts(kTagFlash, {0}), "not fired, no return light detection function, auto mode 0 (unknown)"},
      {"flash 9", Group::exif, shorts(kTagFlash, {9}), "fired, no return light detection function, forced"},
      {"flash 16", Group::exif, shorts(kTagFlash, {16}), "not fired, no return light detection function, suppressed"},
      {"flash 25", Group::exif, shorts(kTagFlash, {25}), "fired, no return light detection function, auto"},
      {"flash 0xFF", Group::exif, shorts(kTagFlash, {0xFF}),
       "fired, return light detected, auto, no function present, red-eye reduction, unknown MSB bits"},
      {"flash 2", Group::exif, shorts(kTagFlash, {2}), "not fired, return light status 1 (reserved), auto mode 0 (unknown)"},
      {"iso two", Group::exif, shorts(kTagPhotographicSensitivity, {100, 200}), "100, 200"},
      {"iso undefined", Group::exif, fixtures::raw_entry(kTagPhotographicSensitivity, kUndefined, 2, {1, 0xab}), "0x01ab"},
      {"iso sbyte", Group::exif, fixtures::raw_entry(kTagPhotographicSensitivity, kSByte, 2, {0xff, 3}), "-1, 3"},
      {"make parts", Group::main, fixtures::ascii_entry(kTagMake, std::string("A\0B\0", 4)), "\"A\", \"B\""},
      {"make spaces", Group::main, fixtures::ascii_entry(kTagMake, std::string("   \0", 4)), "\"   \""},
      {"make empty", Group::main, fixtures::ascii_entry(kTagMake, ""), ""},
      {"model tab", Group::main, fixtures::ascii_entry(kTagModel, std::string("X\tY\0", 4)), "\"X\\x09Y\""},
      {"software no nul", Group::main, fixtures::ascii_entry(kTagSoftware, "abc"), "\"abc\""},
      {"width long", Group::exif, fixtures::raw_entry(kTagPixelXDimension, kLong, 1, {0x40, 0x1f, 0, 0}), "8000 pixels"},
  };
  for (const FieldCase& c : cases) {
    WriterIfd ifd0, sub;
    // This entry gives no row, so rows[0] can only belong to the field under test. It also keeps
    // the EXIF directory from being empty when that field goes into the main one.
    sub.add_undefined(36864, {'0', '2', '3', '0'});
    (c.group == Group::main ? ifd0 : sub).add(c.entry);
    const Bytes block = fixtures::exif_block_of(ifd0, sub);
    const ExifFields f = fields_of(block);
    const auto rows = exif_rows(f);
    // A missing row reads as an empty text, which is what the empty make expects.
    EXPECT_EQ(rows.empty() ? "" : rows[0].value, c.want) << c.name;
    // At most one and not exactly one, because the empty make gives none. A case with a text to
    // show already needs its row for the check above to pass.
    EXPECT_LE(rows.size(), 1u) << c.name;
  }
}

TEST(ExifSummaries, IndexDropsBlankTextPartsAndFallsBackToTheLensSpecification) {
  WriterIfd ifd0, sub;
  // Four spaces and the closing zero, with the length given so that the zero is part of the stored
  // text.
  ifd0.add(fixtures::ascii_entry(kTagMake, std::string("    \0", 5)));
  ifd0.add_ascii(kTagModel, "NIKON D750");
  // Four values in order: shortest and longest focal length, then the f-number at each. 28/10 is
  // shown as 2.8.
  sub.add_rational(kTagLensSpecification, {{24, 1}, {70, 1}, {28, 10}, {28, 10}});
  const Bytes block = fixtures::exif_block_of(ifd0, sub);
  const ExifFields f = fields_of(block);
  const auto rows = exif_rows(f);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0].value, "\"    \"");  // the panel shows the spaces
  const ExifIndexEntry e = exif_index_entry(f);
  // The blank make is dropped together with its separating space, though the panel still shows it.
  EXPECT_EQ(e.camera, "\"NIKON D750\"");
  EXPECT_EQ(e.lens, "24-70 mm, f/2.8-2.8");
  // A field that is absent gives an empty text in the index, not the "unknown" that the panel uses
  // for a blank date.
  EXPECT_EQ(e.focal_length, "");
  EXPECT_EQ(e.iso, "");
  EXPECT_EQ(e.taken_at, "");
  // A lens specification of other types or too few values: the plain form.
  WriterIfd sub2;
  // Two values where four are needed, so the fractions are listed as stored.
  sub2.add_rational(kTagLensSpecification, {{24, 1}, {70, 1}});
  EXPECT_EQ(exif_index_entry(fields_of(fixtures::exif_block_of({}, sub2))).lens, "24/1, 70/1");
  // The lens model wins when present; blank-only lens model falls back.
  WriterIfd sub3;
  // A space and a tab count as blank, so the specification must be used although a lens model is
  // present.
  sub3.add(fixtures::ascii_entry(kTagLensModel, std::string(" \t\0", 3)));
  sub3.add_rational(kTagLensSpecification, {{50, 1}, {50, 1}, {18, 10}, {18, 10}});
  EXPECT_EQ(exif_index_entry(fields_of(fixtures::exif_block_of({}, sub3))).lens, "50-50 mm, f/1.8-1.8");
}

// Digits are the fewest that read back as the same double, with no ".0" on whole numbers and no
// exponent: 1e20 and 1e-7 are written out in full, where printf's %g would switch to exponents.
TEST(ExifSummaries, DecimalTexts) {
  EXPECT_EQ(decimal_text(50), "50");
  EXPECT_EQ(decimal_text(2.8), "2.8");
  EXPECT_EQ(decimal_text(-1.0 / 3), "-0.3333333333333333");
  EXPECT_EQ(decimal_text(1e20), "100000000000000000000");
  EXPECT_EQ(decimal_text(1e-7), "0.0000001");
  // The spelling is fixed here, because printf would write nan, on some machines with a minus
  // sign.
  EXPECT_EQ(decimal_text(0.0 / 0.0), "NaN");
  EXPECT_EQ(decimal_text(1.0 / 0.0), "inf");
}

TEST(ExifSummaries, FilesAndFailures) {
  auto dir = fixtures::temp_dir("exif-summaries");
  fixtures::write_file(dir / "a.jpg", fixtures::jpeg_with_exif(full_block()));
  fixtures::write_file(dir / "b.png", fixtures::make_png({}));
  // The make is the one EXIF field set by this spec, and the file is a TIFF, so the index is also
  // read from a photo that is not a JPEG.
  Bytes tiff = fixtures::make_tiff({.width = 300, .height = 200, .exif = {.make = "Late"}});
  fixtures::write_file(dir / "c.tif", tiff);
  auto rows = read_exif_rows(dir / "a.jpg");
  ASSERT_TRUE(rows) << rows.error();
  // All 18 rows of the full block, as listed in EveryRowOfAFullPhoto, must survive the way through
  // a JPEG on disk.
  EXPECT_EQ(rows->size(), 18u);
  // A photo without EXIF is a failure here and not an empty list, unlike the orientation and date
  // readers, which fall back to defaults.
  EXPECT_FALSE(read_exif_rows(dir / "b.png"));
  auto missing = read_exif_rows(dir / "none.jpg");
  ASSERT_FALSE(missing);
  // Looks only for the error number, 2 for a missing file, and leaves the wording around it free.
  EXPECT_NE(missing.error().find("os error 2"), std::string::npos) << missing.error();
  EXPECT_TRUE(read_exif_index_entry(dir / "a.jpg"));
  EXPECT_FALSE(read_exif_index_entry(dir / "b.png"));
  auto late = read_exif_index_entry(dir / "c.tif");
  ASSERT_TRUE(late);
  // Compares the first 6 characters, the make with its two quotes, so a model after it would not
  // matter.
  EXPECT_EQ(late->camera.substr(0, 6), "\"Late\"");
  // With an error code, remove_all reports a failed cleanup there instead of throwing, so it
  // cannot fail the test. An ASSERT that fails earlier returns before this point and leaves the
  // folder in place.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace tarvilo::exif
