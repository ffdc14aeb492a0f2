/*
 * Checks how EXIF orientation and capture dates are read from photos that are generated in memory,
 * so each expected value is known from the spec that built the file. The byte-level readers get
 * those bytes directly, while the file tests write them to a temporary folder and go through the
 * head readers. The two layers treat trouble differently: the orientation and date readers fall
 * back to 1 or to an unset date, and the head readers answer with an error text. Malformed
 * directories are put together entry by entry with the TIFF writer, since the fixture specs
 * describe only well-formed fields.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "exif/tiff.h"
#include "fixtures/fixtures.h"

namespace tarvilo::exif {
namespace {

using fixtures::Bytes;
using fixtures::ExifSpec;

// Orientation through every container the reader knows.
TEST(ExifOrientation, EveryContainer) {
  // 1 to 8 is the whole valid range; 9 is tested below as a value that falls back to 1.
  for (uint16_t o = 1; o <= 8; ++o) {
    SCOPED_TRACE(o);
    const ExifSpec spec{.orientation = o};
    EXPECT_EQ(read_exif_orientation(fixtures::make_jpeg({.exif = spec})), o);
    EXPECT_EQ(read_exif_orientation(fixtures::make_png({.exif = spec})), o);
    EXPECT_EQ(read_exif_orientation(fixtures::make_webp({.exif = spec})), o);
    EXPECT_EQ(read_exif_orientation(fixtures::make_tiff({.exif = spec})), o);
    EXPECT_EQ(read_exif_orientation(fixtures::make_nef(spec, {})), o);
  }
}

// Kept apart from the other containers because this fixture needs an encoder that may not be
// installed. The test is then skipped, and the others still run.
TEST(ExifOrientation, HeifExifItem) {
  if (!fixtures::heif_encoder_available(false)) GTEST_SKIP() << "no HEVC encoder";
  EXPECT_EQ(read_exif_orientation(fixtures::make_heif({.exif = ExifSpec{.orientation = 6}})), 6);
}

// An orientation that is absent, of the wrong type, out of range or unreadable must give 1, the
// upright one, and not an error.
TEST(ExifOrientation, DefaultsToOne) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  WriterIfd ascii;
  ascii.add_ascii(kTagOrientation, "6");
  WriterIfd nine;
  nine.add_short(kTagOrientation, {9});
  WriterIfd as_long;
  as_long.add_long(kTagOrientation, {5});
  // Orientation 6 under types that are not unsigned integers.
  auto typed = [](uint16_t type) {
    // Built by hand so that any type can be set. The data is zeroed to the type's size and the
    // first byte set to 6: a signed short holds 6, 0, which is 6 in little-endian order.
    WriterEntry e;
    e.tag = kTagOrientation;
    e.type = type;
    e.count = 1;
    e.data.assign(type_size(type), 0);
    e.data[0] = 6;
    WriterIfd ifd;
    ifd.add(std::move(e));
    return fixtures::make_jpeg({.exif_raw = *write_tiff({ifd})});
  };
  // In the truncated case the segment length is 0x0020, or 32 with its own two bytes, so 30 bytes
  // should follow, but the data ends after 8.
  const std::vector<Case> cases = {
      {"jpeg without exif", fixtures::make_jpeg({})},
      {"exif without orientation", fixtures::make_jpeg({.exif = ExifSpec{.make = "X"}})},
      {"ascii orientation", fixtures::make_jpeg({.exif_raw = *write_tiff({ascii})})},
      {"orientation 9", fixtures::make_jpeg({.exif_raw = *write_tiff({nine})})},
      {"ifd-typed orientation", typed(kIfdType)},
      {"signed short orientation", typed(kSShort)},
      {"empty", {}},
      {"garbage", Bytes(100, 0x42)},
      {"truncated app1", Bytes{0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x20, 'E', 'x', 'i', 'f', 0, 0, 'I', 'I'}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_exif_orientation(c.bytes), 1) << c.name;
  // LONG and BYTE are accepted types.
  EXPECT_EQ(read_exif_orientation(fixtures::make_jpeg({.exif_raw = *write_tiff({as_long})})), 5);
  // Also the control for the typed cases above: the same helper gives 6 here, so their 1 comes
  // from the type and not from a broken block.
  EXPECT_EQ(read_exif_orientation(typed(kByte)), 6);
}

TEST(ExifDates, PreferenceAndGroups) {
  const Bytes nef = fixtures::make_nef({.date_time = "2020:01:01 00:00:00", .date_time_original = "2024:05:01 12:34:56"}, {});
  CaptureDates d = read_capture_dates(nef);
  EXPECT_EQ(d.date_time_original, "2024:05:01 12:34:56");
  EXPECT_EQ(d.date_time, "2020:01:01 00:00:00");
  // A date that is not in the file stays unset, which differs from the empty text reported for a
  // blank one.
  EXPECT_FALSE(d.date_time_digitized);
  // Blank original, DateTime set: the blank text is reported blank.
  d = read_capture_dates(fixtures::make_jpeg({.exif = ExifSpec{.date_time = "2021:03:04 05:06:07",
                                                               .date_time_original = "   "}}));
  EXPECT_EQ(d.date_time_original, "");
  EXPECT_EQ(d.date_time, "2021:03:04 05:06:07");
  // A text with a zero byte and more bytes after it ends at the zero.
  WriterIfd ifd0;
  WriterEntry e;
  e.tag = kTagDateTime;
  e.type = kAscii;
  // The length is given because the text holds a zero byte: 19 characters, the zero and 4 more
  // make 24. Without it the string would end at the zero.
  const std::string text("2022:02:02 02:02:02\0junk", 24);
  e.data.assign(text.begin(), text.end());
  e.count = uint32_t(e.data.size());
  ifd0.add(e);
  d = read_capture_dates(*write_tiff({ifd0}, ByteOrder::big));
  EXPECT_EQ(d.date_time, "2022:02:02 02:02:02");
}

TEST(ExifDates, ParseTable) {
  struct Case {
    const char* text;
    std::optional<int64_t> seconds;
  };
  // Seconds count from 1970 with no time zone applied: 2024:05:01 is 1714521600, and 12:34:56 adds
  // 45296. Since -1 is a real result, a failed parse needs nullopt and not a special number.
  const Case cases[] = {
      {"2024:05:01 12:34:56", 1714566896},
      {"1970:01:01 00:00:00", 0},
      {"1969:12:31 23:59:59", -1},
      {"2000:02:29 00:00:00", 951782400},
      {"2023:02:29 00:00:00", std::nullopt},
      {"0000:00:00 00:00:00", std::nullopt},
      {"2024:13:01 00:00:00", std::nullopt},
      {"2024:05:01 24:00:00", std::nullopt},
      {"2024:05:01 12:34:56Z", std::nullopt},
      {"2024-05-01 12:34:56", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_exif_date(c.text), c.seconds) << c.text;
}

TEST(ExifFiles, HeifExifItemPastTheHead) {
  if (!fixtures::heif_encoder_available(false)) GTEST_SKIP() << "no HEVC encoder";
  auto dir = fixtures::temp_dir("exif-heif-head");
  const Bytes heic = fixtures::make_heif({.width = 128, .height = 96, .exif = ExifSpec{.orientation = 8,
                                          .date_time_original = "2018:08:08 08:08:08"}});
  fixtures::write_file(dir / "a.heic", heic);
  // libheif stores the Exif item after the coded picture: a 600-byte head
  // does not hold it, so the head is read again up to the item's end.
  auto head = read_exif_head(dir / "a.heic", 600);
  ASSERT_TRUE(head);
  EXPECT_GT(head->size(), 600u);
  EXPECT_EQ(read_capture_dates(*head).date_time_original, "2018:08:08 08:08:08");
  EXPECT_EQ(read_exif_orientation(*head), 8);
  // The control: the first 600 bytes alone give the default, so the 8 above came from the longer
  // read.
  EXPECT_EQ(read_exif_orientation(std::span(heic).first(600)), 1);
}

TEST(ExifFiles, HeadReadsAndFarDirectories) {
  auto dir = fixtures::temp_dir("exif-files");
  // A 2 MiB strip comes before the EXIF directory, so the dates lie past
  // the first read of the head.
  fixtures::TiffSpec spec{.width = 1024, .height = 700, .rows_per_strip = 700,
                          .exif = {.orientation = 7, .date_time_original = "2019:09:09 09:09:09"}};
  const Bytes big = fixtures::make_tiff(spec);
  // Guards the premise of the test. With a file no larger than the first read, the checks below
  // would pass without reaching the far directory.
  ASSERT_GT(big.size(), kExifHeadBytes);
  fixtures::write_file(dir / "far.tif", big);
  EXPECT_EQ(read_capture_dates_file(dir / "far.tif").date_time_original, "2019:09:09 09:09:09");
  EXPECT_EQ(read_exif_orientation_file(dir / "far.tif"), 7);
  // Bounded head read.
  auto head = read_file_head(dir / "far.tif", 100);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->size(), 100u);
  auto missing = read_file_head(dir / "missing.jpg", 100);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  // The orientation and date readers drop the error that read_file_head reports and answer as for
  // a photo without EXIF.
  EXPECT_EQ(read_exif_orientation_file(dir / "missing.jpg"), 1);
  EXPECT_FALSE(read_capture_dates_file(dir / "missing.jpg").date_time);
}

TEST(ExifFiles, OnlyRegularFilesAreRead) {
  auto dir = fixtures::temp_dir("exif-special");
  // A FIFO named like a photo would block a plain open until a writer came.
  ASSERT_EQ(::mkfifo((dir / "pipe.jpg").c_str(), 0600), 0);
  // A regression here could show as a test that hangs, since nothing ever opens the pipe for
  // writing.
  EXPECT_EQ(read_file_head(dir / "pipe.jpg", 100).error(), "Invalid argument (os error 22)");
  EXPECT_EQ(read_file_head(dir, 100).error(), "Is a directory (os error 21)");
  EXPECT_EQ(read_exif_orientation_file(dir / "pipe.jpg"), 1);
}

}  // namespace
}  // namespace tarvilo::exif
