#include "browse/capture_time.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>

#include "exif/tiff.h"
#include "exif_bytes.h"
#include "fixtures/fixtures.h"
#include "temp_dir.h"

namespace tarvilo::browse {
namespace {

using testing::ascii_field;
using testing::Bytes;
using testing::camera_tiff;
using testing::jpeg_bytes;
using testing::TiffField;
using testing::TiffLayout;
using testing::tiff_bytes;

constexpr int64_t k20240501_123456 = 1714566896;  // 2024-05-01 12:34:56 as UTC
constexpr int64_t k20200101_000000 = 1577836800;
constexpr int64_t k20210615_080000 = 1623744000;

TEST(ParseExifDateTime, ReadsCameraTextsAsUtc) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  } cases[] = {
      {"2024:05:01 12:34:56", k20240501_123456},
      {"2020:01:01 00:00:00", k20200101_000000},
      {"1969:12:31 23:59:59", -1},
      {"2024:02:29 00:00:00", 1709164800},  // leap day
      {"2023:02:29 00:00:00", std::nullopt},
      {"0000:00:00 00:00:00", std::nullopt},  // unset camera clock
      {"2024:13:01 00:00:00", std::nullopt},
      {"2024:05:01 24:00:00", std::nullopt},
      {"2024:05:01 12:34:56.123", std::nullopt},  // anything after the seconds
      {"2024:05:01 12:34:56Z", std::nullopt},
      {"2024-05-01 12:34:56", std::nullopt},
      {"", std::nullopt},
      {"    :  :     :  :  ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_exif_date_time(c.text), c.want) << c.text;
}

struct FileCase {
  std::string name;
  Bytes bytes;
  std::optional<int64_t> want;
};

std::vector<FileCase> file_cases() {
  std::vector<FileCase> cases;
  cases.push_back({"raw_original_beats_ifd0_datetime.nef", camera_tiff("2024:05:01 12:34:56", "2020:01:01 00:00:00"),
                   k20240501_123456});
  cases.push_back({"big_endian.cr2", camera_tiff("2024:05:01 12:34:56", std::nullopt, true), k20240501_123456});
  cases.push_back({"only_datetime.tif", camera_tiff(std::nullopt, "2020:01:01 00:00:00"), k20200101_000000});
  {
    TiffLayout l;  // an unset clock's original: the digitized date follows
    l.exif = {ascii_field(36867, "0000:00:00 00:00:00"), ascii_field(36868, "2021:06:15 08:00:00")};
    l.ifd0 = {ascii_field(306, "2020:01:01 00:00:00")};
    cases.push_back({"zero_original.dng", tiff_bytes(l), k20210615_080000});
  }
  {
    TiffLayout l;  // a zero byte ends the text within its count
    TiffField f = ascii_field(36867, "2024:05:01 12:34:56", 30);
    f.value[20] = 'X';
    f.value[25] = 'Y';
    l.exif = {f};
    cases.push_back({"zero_then_garbage.arw", tiff_bytes(l), k20240501_123456});
  }
  {
    TiffLayout l;  // an Exif pointer of type IFD (13) is not followed
    l.ifd0 = {ascii_field(306, "2020:01:01 00:00:00")};
    l.exif = {ascii_field(36867, "2024:05:01 12:34:56")};
    l.exif_pointer_type = 13;
    cases.push_back({"ifd_typed_pointer.tif", tiff_bytes(l), k20200101_000000});
  }
  {
    TiffLayout l;  // the direct walk accepts the capture date in IFD0 too
    l.ifd0 = {ascii_field(36867, "2024:05:01 12:34:56")};
    cases.push_back({"original_in_ifd0.orf", tiff_bytes(l), k20240501_123456});
  }
  {
    TiffLayout l;  // values shorter than 19 or longer than 64 bytes are passed over
    l.ifd0 = {ascii_field(306, "2020:01:01 00:00:00")};
    l.exif = {ascii_field(36867, "2024:05:01 12:34:56", 65), ascii_field(36868, "2021:6:15 8:00:00")};
    cases.push_back({"odd_lengths.rw2", tiff_bytes(l), k20200101_000000});
  }
  {
    TiffLayout l;  // Unicode white space around the text is trimmed, not only ASCII
    l.exif = {ascii_field(36867, "\xC2\xA0" "2024:05:01 12:34:56" "\xE3\x80\x80")};
    cases.push_back({"no_break_spaces.nef", tiff_bytes(l), k20240501_123456});
    cases.push_back({"jpeg_no_break_spaces.jpg", jpeg_bytes(tiff_bytes(l)), k20240501_123456});
  }
  {
    TiffLayout l;  // a zero-width space is no white space: the date fails, DateTime serves
    l.ifd0 = {ascii_field(306, "2020:01:01 00:00:00")};
    l.exif = {ascii_field(36867, "\xE2\x80\x8B" "2024:05:01 12:34:56")};
    cases.push_back({"zero_width_space.nef", tiff_bytes(l), k20200101_000000});
    cases.push_back({"jpeg_zero_width_space.jpg", jpeg_bytes(tiff_bytes(l)), k20200101_000000});
  }
  {
    TiffLayout l;  // a date of another type is passed over
    l.ifd0 = {TiffField{306, 7, 20, Bytes(20, '1')}};
    cases.push_back({"undefined_type.pef", tiff_bytes(l), std::nullopt});
  }
  {
    Bytes b = camera_tiff("2024:05:01 12:34:56");
    b.resize(20);  // the directory runs past the end of the file
    cases.push_back({"truncated.nef", b, std::nullopt});
  }
  cases.push_back({"ifd0_offset_zero.tif", Bytes{'I', 'I', 42, 0, 0, 0, 0, 0}, std::nullopt});
  cases.push_back({"short.tif", Bytes{'I', 'I', 42, 0, 8}, std::nullopt});
  cases.push_back({"empty.jpg", Bytes{}, std::nullopt});
  cases.push_back({"jpeg_with_exif.jpg", jpeg_bytes(camera_tiff("2024:05:01 12:34:56", "2020:01:01 00:00:00")),
                   k20240501_123456});
  cases.push_back({"jpeg_big_endian_exif.jpg", jpeg_bytes(camera_tiff("2024:05:01 12:34:56", std::nullopt, true)),
                   k20240501_123456});
  cases.push_back({"jpeg_without_exif.jpg", jpeg_bytes(std::nullopt), std::nullopt});
  {
    TiffLayout l;  // a blank original: DateTime serves
    l.ifd0 = {ascii_field(306, "2020:01:01 00:00:00")};
    l.exif = {ascii_field(36867, "                   ")};
    cases.push_back({"jpeg_blank_original.jpeg", jpeg_bytes(tiff_bytes(l)), k20200101_000000});
  }
  {
    TiffLayout l;  // the container path reads any length of date text
    l.exif = {ascii_field(36868, "2021:06:15 08:00:00", 80)};
    cases.push_back({"jpeg_long_digitized.jpg", jpeg_bytes(tiff_bytes(l)), k20210615_080000});
  }
  cases.push_back({"png_with_exif.png", testing::png_bytes(camera_tiff("2024:05:01 12:34:56")), k20240501_123456});
  cases.push_back({"webp_with_exif.webp", testing::webp_bytes(camera_tiff(std::nullopt, "2020:01:01 00:00:00")),
                   k20200101_000000});
  cases.push_back({"png_without_exif.png", Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0}, std::nullopt});
  return cases;
}

TEST(ReadTakenAt, TableOfFiles) {
  testing::TempDir dir;
  for (const FileCase& c : file_cases()) {
    const std::string path = dir / c.name;
    testing::write_bytes(path, c.bytes);
    EXPECT_EQ(read_taken_at(path), c.want) << c.name;
  }
}

TEST(ReadTakenAt, MissingFileIsAbsent) {
  testing::TempDir dir;
  EXPECT_EQ(read_taken_at(dir / "nothing.jpg"), std::nullopt);
  EXPECT_EQ(read_taken_at(dir.path()), std::nullopt);  // a folder
  ASSERT_EQ(::mkfifo((dir / "pipe.jpg").c_str(), 0600), 0);
  EXPECT_EQ(read_taken_at(dir / "pipe.jpg"), std::nullopt);  // returns at once, no writer needed
}

// Whole camera files from the generators, laid out as cameras lay them out:
// thumbnail strips and previews before the Exif IFD push it well past the
// first 8 KiB of the file, where the capture date must still be found.
TEST(ReadTakenAt, GeneratedCameraFiles) {
  using fixtures::ExifSpec;
  const ExifSpec dates{.date_time = "2020:01:01 00:00:00", .date_time_original = "2024:05:01 12:34:56"};
  const fixtures::Bytes preview = fixtures::make_jpeg({.width = 640, .height = 480});
  const fixtures::Bytes thumb = fixtures::make_jpeg({.width = 160, .height = 120});
  struct Case {
    std::string name;
    fixtures::Bytes bytes;
    std::optional<int64_t> want;
  } cases[] = {
      {"a.nef", fixtures::make_nef(dates, {preview, thumb}), k20240501_123456},
      {"a.cr2", fixtures::make_cr2(dates, {preview, thumb}), k20240501_123456},
      {"a.arw", fixtures::make_arw(dates, {preview}), k20240501_123456},
      {"a.dng", fixtures::make_dng_rgb_first(256, 192, dates, {preview}), k20240501_123456},
      {"a.tif", fixtures::make_tiff({.width = 300, .height = 200, .exif = dates}), k20240501_123456},
      {"big_endian.tif", fixtures::make_tiff({.order = exif::ByteOrder::big, .exif = dates}), k20240501_123456},
      {"digitized_only.nef",
       fixtures::make_nef({.date_time_digitized = "2021:06:15 08:00:00"}, {preview}), k20210615_080000},
      {"no_dates.nef", fixtures::make_nef({}, {preview}), std::nullopt},
      {"a.jpg", fixtures::make_jpeg({.exif = dates}), k20240501_123456},
  };
  testing::TempDir dir;
  size_t far = 0;
  for (const Case& c : cases) {
    const std::string path = dir / c.name;
    fixtures::write_file(path, c.bytes);
    EXPECT_EQ(read_taken_at(path), c.want) << c.name;
    if (auto tiff = exif::TiffReader::open(c.bytes)) {
      auto ifd0 = tiff->read_ifd(tiff->first_ifd_offset());
      if (ifd0) {
        if (auto ex = tiff->exif_ifd(*ifd0); ex && ex->offset >= 8192) ++far;
      }
    }
  }
  EXPECT_GT(far, 0u);  // the table really reaches past the first window
}

TEST(ReadTakenAt, DatesFarIntoALargeFileAreFound) {
  // The Exif IFD and its value lie past the first read window.
  TiffLayout l;
  l.exif = {ascii_field(36867, "2024:05:01 12:34:56")};
  Bytes b = tiff_bytes(l);
  // Move the Exif IFD 100 kB out by padding and patching the pointer.
  const uint32_t old_off = 8 + 2 + 12 + 4;
  const uint32_t pad = 100000;
  Bytes big(b.begin(), b.begin() + old_off);
  big.resize(old_off + pad, 0);
  big.insert(big.end(), b.begin() + old_off, b.end());
  const uint32_t new_off = old_off + pad;
  std::memcpy(big.data() + 8 + 2 + 8, &new_off, 4);
  // The date's value offset moves by the same amount.
  uint32_t value_off;
  std::memcpy(&value_off, big.data() + new_off + 2 + 8, 4);
  value_off += pad;
  std::memcpy(big.data() + new_off + 2 + 8, &value_off, 4);
  testing::TempDir dir;
  testing::write_bytes(dir / "far.nef", big);
  EXPECT_EQ(read_taken_at(dir / "far.nef"), k20240501_123456);
}

}  // namespace
}  // namespace tarvilo::browse

namespace tarvilo::browse {
namespace {

uint32_t crc32_of(const uint8_t* p, size_t n, uint32_t crc = 0xFFFFFFFFu) {
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return crc;
}

// A PNG chunk with its CRC, so the file stays valid for every reader.
Bytes png_chunk(const char type[4], const Bytes& data) {
  Bytes c;
  const uint32_t n = uint32_t(data.size());
  c.insert(c.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
  c.insert(c.end(), type, type + 4);
  c.insert(c.end(), data.begin(), data.end());
  const uint32_t crc = ~crc32_of(c.data() + 4, c.size() - 4);
  c.insert(c.end(), {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)});
  return c;
}

// `chunk` inserted before the PNG's IEND (after its image data).
Bytes png_with_late(Bytes png, const Bytes& chunk) {
  png.insert(png.end() - 12, chunk.begin(), chunk.end());
  return png;
}

// A RIFF chunk of `size` blanks inserted before the WebP's EXIF chunk, the
// RIFF size mended: the EXIF block then lies that far into the file.
Bytes webp_with_padding_before_exif(Bytes webp, uint32_t size) {
  size_t pos = 12;
  while (pos + 8 <= webp.size() && std::memcmp(&webp[pos], "EXIF", 4) != 0) {
    const uint32_t len = uint32_t(webp[pos + 4]) | uint32_t(webp[pos + 5]) << 8 | uint32_t(webp[pos + 6]) << 16 |
                         uint32_t(webp[pos + 7]) << 24;
    pos += 8 + len + (len & 1);
  }
  Bytes pad{'X', 'T', 'R', 'A', uint8_t(size), uint8_t(size >> 8), uint8_t(size >> 16), uint8_t(size >> 24)};
  pad.resize(8 + size + (size & 1), 0x20);
  webp.insert(webp.begin() + ptrdiff_t(pos), pad.begin(), pad.end());
  const uint32_t riff = uint32_t(webp.size() - 8);
  for (int i = 0; i < 4; ++i) webp[4 + i] = uint8_t(riff >> (8 * i));
  return webp;
}

// Files whose EXIF lies megabytes in, after the image data, as WebP and
// HEIF writers and PNG editors put it: the capture time is still found, and
// the first mebibyte alone would not hold it.
TEST(ReadTakenAt, LargeContainersWithLateExif) {
  const fixtures::ExifSpec dates{.date_time = "2020:01:01 00:00:00", .date_time_original = "2024:05:01 12:34:56"};
  struct Case {
    std::string name;
    fixtures::Bytes bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"late.webp", webp_with_padding_before_exif(fixtures::make_webp({.exif = dates}), 2'600'000)});
  {
    Bytes text{'C', 'o', 'm', 'm', 'e', 'n', 't', 0};
    text.resize(7'200'000, 'x');
    Bytes png = png_with_late(fixtures::make_png({}), png_chunk("tEXt", text));
    cases.push_back({"late.png", png_with_late(png, png_chunk("eXIf", fixtures::exif_block(dates)))});
  }
  if (fixtures::heif_encoder_available(false)) {
    fixtures::HeifSpec h;
    h.exif = dates;
    h.xmp_padding = 7'600'000;
    cases.push_back({"late.heic", fixtures::make_heif(h)});
  }
  testing::TempDir dir;
  for (const Case& c : cases) {
    const std::string path = dir / c.name;
    fixtures::write_file(path, c.bytes);
    ASSERT_GT(c.bytes.size(), size_t{2} << 20) << c.name;
    const std::span<const uint8_t> head(c.bytes.data(), exif::kExifHeadBytes);
    EXPECT_FALSE(exif::find_exif_block(head)) << c.name << ": the block should lie past the first MiB";
    EXPECT_EQ(read_taken_at(path), k20240501_123456) << c.name;
    auto block = exif::read_exif_block_file(path);
    ASSERT_TRUE(block) << c.name << ": " << block.error();
    EXPECT_EQ(*block, fixtures::exif_block(dates)) << c.name;
  }
}

// Walks that run off a broken container end with nothing, never past the file.
TEST(ReadTakenAt, BrokenContainersGiveNothing) {
  Bytes png = png_with_late(fixtures::make_png({}), png_chunk("eXIf", camera_tiff("2024:05:01 12:34:56")));
  Bytes webp = testing::webp_bytes(camera_tiff("2024:05:01 12:34:56"));
  Bytes cut_webp(webp.begin(), webp.end() - 10);
  cut_webp[16] = 0xFF;  // the EXIF chunk's length now runs past the end
  Bytes heif_no_meta{0, 0, 0, 16, 'f', 't', 'y', 'p', 'h', 'e', 'i', 'c', 0, 0, 0, 0, 0, 0, 0, 8, 'm', 'd', 'a', 't'};
  testing::TempDir dir;
  const std::pair<const char*, Bytes> cases[] = {
      {"cut.webp", cut_webp}, {"no_meta.heic", heif_no_meta}, {"ftyp_only.heic", Bytes(heif_no_meta.begin(), heif_no_meta.begin() + 16)}};
  for (const auto& [name, bytes] : cases) {
    testing::write_bytes(dir / name, bytes);
    EXPECT_EQ(read_taken_at(dir / name), std::nullopt) << name;
  }
  testing::write_bytes(dir / "ok.png", png);
  EXPECT_EQ(read_taken_at(dir / "ok.png"), k20240501_123456);
}

}  // namespace
}  // namespace tarvilo::browse
