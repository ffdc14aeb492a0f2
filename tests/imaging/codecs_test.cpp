// The codecs over generated files of every supported kind, read back
// through the real libraries.
#include <gtest/gtest.h>

#include <cmath>
#include <atomic>
#include <cstring>
#include <thread>

#include "exif/tiff.h"
#include "fixtures/fixtures.h"
#include "imaging/codecs/codecs.h"

namespace tarvilo::codecs {
namespace {

using fixtures::Bytes;

// Gives one pixel as ints so that 8- and 16-bit pictures compare alike. The index counts samples,
// not bytes: (5, 7) in a picture 64 wide with 4 channels starts at (7 * 64 + 5) * 4 = 1812.
// Channels the picture lacks stay 0. The caller keeps x and y inside the picture and the channel
// count at four or less, since nothing here checks them.
std::array<int, 4> px(const Image& img, uint32_t x, uint32_t y) {
  std::array<int, 4> v{};
  const size_t i = (size_t(y) * img.width + x) * img.channels;
  for (int c = 0; c < img.channels; ++c) v[c] = img.bit_depth == 16 ? img.samples16()[i + c] : img.pixels[i + c];
  return v;
}

// Mean absolute difference between an 8-bit RGB picture and the pattern.
double pattern_error(const Image& rgb) {
  // Wants three 8-bit channels: a grey picture would leave green and blue at 0, and 16-bit samples
  // would be off by a factor of 257. Callers with other layouts go through to_rgb8 first.
  double sum = 0;
  for (uint32_t y = 0; y < rgb.height; ++y)
    for (uint32_t x = 0; x < rgb.width; ++x) {
      // The pattern is asked for at the picture's own size, so a reduced decode, such as 126 x 101
      // out of 1001 x 803, can be measured as well.
      auto want = fixtures::pattern_rgb(x, y, rgb.width, rgb.height);
      auto got = px(rgb, x, y);
      for (int c = 0; c < 3; ++c) sum += std::abs(got[c] - want[c]);
    }
  // The product is taken in double, so large sides do not wrap in 32 bits. A picture without
  // pixels gives 0 / 0, a NaN, which fails both the equality and the less-than checks made on the
  // result.
  return sum / (double(rgb.width) * rgb.height * 3);
}

// The name is there only to tell the rows apart in a failure message.
struct SniffCase {
  const char* name;
  Bytes bytes;
  ImageFormat format;
};

// The last four rows of the list must stay unknown. Two of them are near misses: FF D8 with no
// marker behind it, and a well-formed ftyp box whose brand is isom, so the box type alone does not
// make a HEIF. A NEF answers tiff, which means that sniffing cannot tell a raw file from a plain
// TIFF.
TEST(Codecs, SniffsFromLeadingBytesOnly) {
  std::vector<SniffCase> cases = {
      {"jpeg", fixtures::make_jpeg({}), ImageFormat::jpeg},
      {"png", fixtures::make_png({}), ImageFormat::png},
      {"tiff le", fixtures::make_tiff({}), ImageFormat::tiff},
      {"tiff be", fixtures::make_tiff({.order = exif::ByteOrder::big}), ImageFormat::tiff},
      {"webp", fixtures::make_webp({}), ImageFormat::webp},
      {"nef is tiff-structured", fixtures::make_nef({}, {}), ImageFormat::tiff},
      {"empty", {}, ImageFormat::unknown},
      {"text", Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!'}, ImageFormat::unknown},
      {"jpeg soi without marker", Bytes{0xFF, 0xD8, 0x00}, ImageFormat::unknown},
      {"mp4 ftyp", Bytes{0, 0, 0, 16, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0, 0, 0, 0}, ImageFormat::unknown},
  };
  // Rows that need an HEVC or AV1 encoder join the list only where the machine has one; the rest
  // of the test runs regardless.
  if (fixtures::heif_encoder_available(false)) cases.push_back({"heic", fixtures::make_heif({}), ImageFormat::heif});
  if (fixtures::heif_encoder_available(true))
    cases.push_back({"avif", fixtures::make_heif({.avif = true}), ImageFormat::avif});
  for (const auto& c : cases) EXPECT_EQ(sniff_format(c.bytes), c.format) << c.name;

  // 64 equal bytes are plenty for a signature, so this refusal is about content and not length.
  // The empty input below must give the same text, through the probe.
  auto unknown = decode_image(Bytes(64, 7));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "The image format could not be determined");
  EXPECT_EQ(probe_image(Bytes{}).error(), "The image format could not be determined");
}

// The file holds a PNG under a .jpg name. A decoder chosen by extension would hand it to libjpeg
// and fail, while a width of 30 shows that the bytes decided.
TEST(Codecs, FileNameDoesNotChooseTheDecoder) {
  auto dir = fixtures::temp_dir("codecs-name");
  fixtures::write_file(dir / "photo.jpg", fixtures::make_png({.width = 30, .height = 20}));
  auto img = decode_file(dir / "photo.jpg");
  ASSERT_TRUE(img) << img.error();
  EXPECT_EQ(img->width, 30u);
  // A file that cannot be opened answers the system's error, here number 2 (ENOENT), and not the
  // text about an unknown format.
  EXPECT_EQ(decode_file(dir / "missing.png").error(), "No such file or directory (os error 2)");
}

// What probe and decode must both answer for one file. Rows that set no size expect 64 x 48. The
// lossless flag stays false for grey rows even in PNG and TIFF, because the checks it turns on
// compare with an RGB pattern.
struct LayoutCase {
  const char* name;
  Bytes bytes;
  uint32_t width, height;
  uint8_t channels, bit_depth;
  bool lossless;  // pixels equal the pattern exactly
};

// Probe and decode are held to the same row, so the layout told from the headers has to be the
// layout the pixels then arrive in.
TEST(Codecs, DecodesEveryLayout) {
  std::vector<LayoutCase> cases = {
      {"jpeg rgb", fixtures::make_jpeg({.width = 64, .height = 48}), 64, 48, 3, 8, false},
      {"jpeg grey", fixtures::make_jpeg({.color = fixtures::JpegColor::grey}), 64, 48, 1, 8, false},
      {"jpeg progressive", fixtures::make_jpeg({.progressive = true}), 64, 48, 3, 8, false},
      {"png grey", fixtures::make_png({.channels = 1}), 64, 48, 1, 8, false},
      {"png grey alpha 16", fixtures::make_png({.channels = 2, .bit_depth = 16}), 64, 48, 2, 16, false},
      {"png rgb", fixtures::make_png({.width = 33, .height = 17}), 33, 17, 3, 8, true},
      {"png rgba 16", fixtures::make_png({.channels = 4, .bit_depth = 16}), 64, 48, 4, 16, true},
      {"tiff rgb 8", fixtures::make_tiff({.width = 33, .height = 17, .rows_per_strip = 5}), 33, 17, 3, 8, true},
      {"tiff rgb 16 be", fixtures::make_tiff({.bit_depth = 16, .order = exif::ByteOrder::big}), 64, 48, 3, 16, true},
      {"tiff grey 16", fixtures::make_tiff({.channels = 1, .bit_depth = 16}), 64, 48, 1, 16, false},
      {"tiff rgba", fixtures::make_tiff({.channels = 4}), 64, 48, 4, 8, true},
      {"webp lossy", fixtures::make_webp({}), 64, 48, 3, 8, false},
      {"webp lossless alpha", fixtures::make_webp({.alpha = true, .lossless = true}), 64, 48, 4, 8, true},
  };
  if (fixtures::heif_encoder_available(false)) {
    cases.push_back({"heic 8", fixtures::make_heif({}), 64, 48, 3, 8, false});
    // The fixture is 10-bit but the row expects 16: samples of more than 8 bits are handed out in
    // 16-bit containers, and the probe must say so too.
    cases.push_back({"heic 10 alpha", fixtures::make_heif({.bit_depth = 10, .alpha = true}), 64, 48, 4, 16, false});
  }
  if (fixtures::heif_encoder_available(true)) {
    cases.push_back({"avif", fixtures::make_heif({.avif = true}), 64, 48, 3, 8, false});
    // (Debian 12's aom cannot encode 10-bit pictures through libheif 1.15:
    // it fails or asserts; 10-bit decoding is covered by HEIC.)
    cases.push_back({"avif alpha", fixtures::make_heif({.avif = true, .alpha = true}), 64, 48, 4, 8, false});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = probe_image(c.bytes);
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->width, c.width);
    EXPECT_EQ(info->height, c.height);
    EXPECT_EQ(info->channels, c.channels);
    EXPECT_EQ(info->bit_depth, c.bit_depth);
    auto img = decode_image(c.bytes);
    ASSERT_TRUE(img) << img.error();
    EXPECT_EQ(img->width, c.width);
    EXPECT_EQ(img->height, c.height);
    EXPECT_EQ(img->channels, c.channels);
    EXPECT_EQ(img->bit_depth, c.bit_depth);
    // Rows are packed with no padding: 33 x 17 RGB at 8 bits is 1683 bytes, and 64 x 48 RGBA at 16
    // bits is 24576. The cast comes first so that the product is computed in size_t.
    EXPECT_EQ(img->pixels.size(), size_t(c.width) * c.height * c.channels * (c.bit_depth / 8));
    if (c.channels >= 3) {
      // Brings RGBA and 16-bit pictures down to what pattern_error reads. Colour samples must pass
      // through it unchanged, or the exact rows with alpha would miss 0.0.
      const Image rgb = to_rgb8(*img);
      // The error is a sum of whole numbers, so comparing it with exactly 0.0 is sound. Lossy rows
      // get an average allowance of 12 levels per sample.
      if (c.lossless) EXPECT_EQ(pattern_error(rgb), 0.0);
      else EXPECT_LT(pattern_error(rgb), 12.0);
    }
    if (c.lossless && c.bit_depth == 16) {
      // 16-bit samples use the full range: 8-bit pattern values times 257.
      auto want = fixtures::pattern_rgb(5, 7, c.width, c.height);
      // 257 maps 255 to 65535 and 100 to 25700. Widening by a shift of 8 bits would give 65280 and
      // 25600 and fail here.
      EXPECT_EQ(px(*img, 5, 7)[0], want[0] * 257);
    }
  }
}

TEST(Codecs, TenBitHeifUsesTheFullRange) {
  if (!fixtures::heif_encoder_available(false)) GTEST_SKIP() << "no HEVC encoder";
  auto img = decode_image(fixtures::make_heif({.width = 64, .height = 48, .bit_depth = 10}));
  ASSERT_TRUE(img) << img.error();
  // The depth is asserted first because a decode to 8 bits would pass the pattern check below just
  // as well.
  ASSERT_EQ(img->bit_depth, 16);
  // A 10-bit value left in a 16-bit container would read as 1/64 of the
  // brightness; after widening the picture matches the 8-bit pattern.
  EXPECT_LT(pattern_error(to_rgb8(*img)), 12.0);
}

// Orientation 6 asks for a quarter turn, so an applied tag would show up as 20 x 40. The probe
// hands the tag on, and turning the picture is left to the caller.
TEST(Codecs, TiffOrientationIsNotApplied) {
  const Bytes tiff = fixtures::make_tiff({.width = 40, .height = 20, .exif = {.orientation = 6}});
  auto info = probe_tiff(tiff);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->orientation, 6);
  auto img = decode_tiff(tiff);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 40u);
  EXPECT_EQ(img->height, 20u);
  // No to_rgb8 is needed, since this TIFF decodes to 8-bit RGB already. The exact match also rules
  // out a mirrored picture, which would have kept the size.
  EXPECT_EQ(pattern_error(*img), 0.0);
}

TEST(Codecs, TiledAndPaletteTiffs) {
  // Tiles (with padding at the right and bottom edges) read in their depth.
  for (int depth : {8, 16}) {
    // 50 x 40 in tiles of 16 takes 4 across and 3 down. The last column of tiles holds 2 real
    // pixels of 16 and the last row 8 of 16; padding copied into the picture would break the exact
    // match.
    auto img = decode_tiff(fixtures::make_tiff({.width = 50, .height = 40, .bit_depth = depth, .tile_size = 16}));
    ASSERT_TRUE(img) << img.error();
    EXPECT_EQ(img->bit_depth, depth);
    EXPECT_EQ(pattern_error(to_rgb8(*img)), 0.0);
  }
  // A palette goes through libtiff's RGBA interface; stored row order is
  // kept (orientation 3 is not applied either).
  for (uint16_t orientation : {1, 3}) {
    auto img = decode_tiff(fixtures::make_tiff({.width = 30, .height = 20, .palette = true,
                                                .exif = {.orientation = orientation}}));
    ASSERT_TRUE(img) << img.error();
    EXPECT_EQ(img->channels, 3);
    // Only the corners are looked at. Were orientation 3 applied, the pixel at (0, 0) would come
    // from (29, 19).
    for (uint32_t y : {0u, 19u})
      for (uint32_t x : {0u, 29u}) {
        // The fixture's palette derives the other two channels from red: a red of 200 must come
        // with green 55 and blue 128.
        const int red = fixtures::pattern_rgb(x, y, 30, 20)[0];
        EXPECT_EQ(px(*img, x, y)[0], red) << x << "," << y;
        EXPECT_EQ(px(*img, x, y)[1], 255 - red);
        EXPECT_EQ(px(*img, x, y)[2], 128);
      }
  }
}

// Width stays 6000 although orientation 6 would swap the sides, so the probe tells the stored
// size. Components count what the file holds and channels what a decode returns, which is why a
// CMYK file answers 4 and 3.
TEST(Codecs, ProbeReadsOrientationAndComponents) {
  auto info = probe_jpeg(fixtures::make_jpeg({.width = 6000, .height = 10, .exif = fixtures::ExifSpec{.orientation = 6}}));
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->width, 6000u);
  EXPECT_EQ(info->orientation, 6);
  EXPECT_EQ(info->components, 3);
  info = probe_jpeg(fixtures::make_jpeg({.color = fixtures::JpegColor::cmyk}));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->components, 4);
  EXPECT_EQ(info->channels, 3);
}

TEST(Codecs, JpegDctScaling) {
  const Bytes big = fixtures::make_jpeg({.width = 6000, .height = 4000, .quality = 50});
  struct Case {
    unsigned eighths;
    uint32_t w, h;
  };
  // The scale is in eighths of the stored size: 6000 x 4000 at 2/8 is 1500 x 1000.
  for (const Case c : {Case{1, 750, 500}, Case{2, 1500, 1000}, Case{4, 3000, 2000}}) {
    auto img = decode_jpeg(big, {.scale_eighths = c.eighths});
    ASSERT_TRUE(img) << img.error();
    EXPECT_EQ(img->width, c.w);
    EXPECT_EQ(img->height, c.h);
  }
  // Scaled output of sizes that do not divide evenly rounds up, as libjpeg does.
  const Bytes odd = fixtures::make_jpeg({.width = 1001, .height = 803});
  // 1001 / 8 is 125.125 and 803 / 8 is 100.375, hence 126 x 101. Code that sizes a buffer by plain
  // integer division would be one column and one row short.
  auto img = decode_jpeg(odd, {.scale_eighths = 1});
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 126u);
  EXPECT_EQ(img->height, 101u);
  EXPECT_LT(pattern_error(*img), 14.0);
  // Without options the same file decodes at full size.
  auto full = decode_jpeg(odd);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->width, 1001u);
}

// Rows picked from a JPEG are the very rows of its whole decode, whatever
// the layout, wherever the picked rows start (skipped rows of subsampled
// colour are context for the rows after them) and when a row repeats.
TEST(Codecs, PickedJpegRowsAreTheRowsOfTheWholeDecode) {
  struct Case {
    const char* name;
    fixtures::JpegSpec spec;
  };
  const Case cases[] = {
      {"colour", {.width = 1001, .height = 803, .grain = 12}},
      {"progressive", {.width = 640, .height = 481, .progressive = true, .grain = 12}},
      {"grey", {.width = 333, .height = 517, .color = fixtures::JpegColor::grey}},
      {"cmyk", {.width = 200, .height = 150, .color = fixtures::JpegColor::cmyk}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes jpeg = fixtures::make_jpeg(c.spec);
    auto whole = decode_jpeg(jpeg);
    ASSERT_TRUE(whole) << whole.error();
    const uint32_t last = whole->height - 1;
    // The list never goes backwards: the smallest picture has 150 rows, so last / 2 is at least 74
    // and follows 34. It holds repeats, neighbours on both sides of an 8-row block border (7, 8,
    // 9), a jump to 33, and the final row.
    const std::vector<uint32_t> rows = {1, 2, 2, 7, 8, 9, 33, 34, last / 2, last / 2, last - 1, last};
    auto picked = decode_jpeg(jpeg, {.pick_rows = [&](uint32_t, uint32_t) { return rows; }});
    ASSERT_TRUE(picked) << picked.error();
    ASSERT_EQ(picked->width, whole->width);
    // A repeated row is stored each time it is asked for, so the 12 entries give a picture 12 rows
    // high.
    ASSERT_EQ(picked->height, rows.size());
    // One row length serves both buffers. In the 1001-wide colour case it is 3003 bytes, so picked
    // row 6 at offset 18018 is compared with row 33 of the whole at 99099.
    const size_t row_bytes = whole->row_bytes();
    for (size_t i = 0; i < rows.size(); ++i)
      EXPECT_EQ(0, std::memcmp(picked->pixels.data() + i * row_bytes, whole->pixels.data() + rows[i] * row_bytes, row_bytes))
          << "row " << rows[i];
  }
  const Bytes jpeg = fixtures::make_jpeg({.width = 64, .height = 48});
  // Repeats are accepted, but a list that steps back is refused.
  auto backwards = decode_jpeg(jpeg, {.pick_rows = [](uint32_t, uint32_t) { return std::vector<uint32_t>{5, 4}; }});
  EXPECT_FALSE(backwards);
  // Rows count from 0, so 48 is the first one outside a picture 48 high.
  auto beyond = decode_jpeg(jpeg, {.pick_rows = [](uint32_t, uint32_t) { return std::vector<uint32_t>{48}; }});
  EXPECT_FALSE(beyond);
}

// A grey file normally decodes to one channel. Forced to RGB, the three channels must carry the
// same value, with no tint.
TEST(Codecs, GreyJpegCanBeForcedToRgb) {
  auto img = decode_jpeg(fixtures::make_jpeg({.color = fixtures::JpegColor::grey}), {.force_rgb = true});
  ASSERT_TRUE(img);
  EXPECT_EQ(img->channels, 3);
  auto v = px(*img, 10, 10);
  EXPECT_EQ(v[0], v[1]);
  EXPECT_EQ(v[1], v[2]);
}

// The options the thumbnail path and the cache check use: each refusal comes
// with libjpeg's own words.
TEST(Codecs, JpegStrictOptionsRefuseWithLibjpegText) {
  const Bytes whole = fixtures::make_jpeg({.width = 96, .height = 64});
  Bytes stray = whole;
  // Looks for the start-of-scan marker, FF DA, from just behind the two-byte start of the file,
  // and puts three stray bytes in front of it. The break is needed: the insertion moves the marker
  // to i + 3, where the loop would find it again without end.
  for (size_t i = 2; i + 1 < stray.size(); ++i) {
    if (stray[i] == 0xFF && stray[i + 1] == 0xDA) {
      stray.insert(stray.begin() + ptrdiff_t(i), {0x12, 0x34, 0x56});
      break;
    }
  }
  // Stray bytes are only a warning to libjpeg, so by default the picture still decodes. The strict
  // option turns the same warning into an error.
  ASSERT_TRUE(decode_jpeg(stray));
  auto refused = decode_jpeg(stray, {.refuse_warnings = true});
  ASSERT_FALSE(refused);
  // Finding the text at position 0 makes this a prefix test, and the rest of the message is left
  // open.
  EXPECT_EQ(refused.error().rfind("Corrupt JPEG data: 3 extraneous bytes", 0), 0u) << refused.error();
  // The intact file passes under the strict options, so the refusal above is due to the stray
  // bytes alone.
  EXPECT_TRUE(decode_jpeg(whole, {.read_to_end = true, .refuse_warnings = true}));

  const Bytes cmyk = fixtures::make_jpeg({.width = 96, .height = 64, .color = fixtures::JpegColor::cmyk});
  // With the ink conversion off, libjpeg itself is asked for RGB from CMYK, which it does not
  // offer.
  auto inks = decode_jpeg(cmyk, {.convert_inks = false});
  ASSERT_FALSE(inks);
  EXPECT_EQ(inks.error(), "Unsupported color conversion request");

  struct Cover {
    uint32_t target, w, h;
  };
  // The eighths given are a minimum that grows until the longer side reaches the target. For 96 x
  // 64, 1/8 gives 12 x 8, enough for 12 but not for 13. For 40, 3/8 would give 36, so 4/8 is
  // taken. 97 cannot be reached, and the full size is the answer, never an enlargement.
  for (const Cover c : {Cover{1, 12, 8}, Cover{12, 12, 8}, Cover{13, 24, 16}, Cover{40, 48, 32}, Cover{97, 96, 64}}) {
    auto img = decode_jpeg(whole, {.scale_eighths = 1, .cover_size = c.target});
    ASSERT_TRUE(img) << img.error();
    EXPECT_EQ(std::pair(img->width, img->height), std::pair(c.w, c.h)) << c.target;
  }
}

TEST(Codecs, CmykAndYcckBecomeRgb) {
  struct Case {
    std::array<uint8_t, 4> ink;  // C, M, Y, K
    std::array<int, 3> rgb;
  };
  // Here 255 means full ink. Each expected channel is (255 - ink) * (255 - K) / 255: black at 128
  // on bare paper gives 255 * 127 / 255 = 127, and magenta at 128 without black gives a green of
  // 127.
  const Case cases[] = {
      {{0, 0, 0, 0}, {255, 255, 255}},   {{0, 255, 255, 0}, {255, 0, 0}}, {{255, 0, 255, 0}, {0, 255, 0}},
      {{255, 255, 0, 0}, {0, 0, 255}},   {{0, 0, 0, 255}, {0, 0, 0}},     {{0, 0, 0, 128}, {127, 127, 127}},
      {{0, 128, 255, 0}, {255, 127, 0}},
  };
  for (auto color : {fixtures::JpegColor::cmyk, fixtures::JpegColor::ycck}) {
    // The same inks must give the same colour with and without the Adobe segment, so a decoder
    // that inverts the samples in the wrong one of the two cases fails.
    for (const auto& c : cases)
      for (bool adobe : {true, false}) {
        if (!adobe && color == fixtures::JpegColor::ycck) continue;  // YCCK needs the Adobe segment
        SCOPED_TRACE(::testing::Message() << (color == fixtures::JpegColor::cmyk ? "cmyk " : "ycck ")
                                          << (adobe ? "adobe " : "plain ") << int(c.ink[0]) << "," << int(c.ink[1])
                                          << "," << int(c.ink[2]) << "," << int(c.ink[3]));
        // One flat colour at quality 100 leaves little but rounding as loss, which is why a
        // tolerance of 4 is enough below.
        auto img = decode_jpeg(fixtures::make_jpeg({.width = 32, .height = 16, .color = color, .quality = 100,
                                                    .adobe = adobe, .solid = c.ink}));
        ASSERT_TRUE(img) << img.error();
        ASSERT_EQ(img->channels, 3);
        auto v = px(*img, 16, 8);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(v[k], c.rgb[k], 4);
      }
    // The pattern survives too, at every DCT scale: compared with the same
    // pattern stored as an RGB file and decoded at the same scale.
    const Bytes pattern = fixtures::make_jpeg({.width = 256, .height = 128, .color = color, .quality = 95});
    const Bytes rgb = fixtures::make_jpeg({.width = 256, .height = 128, .quality = 95});
    for (unsigned s : {1u, 2u, 8u}) {
      auto img = decode_jpeg(pattern, {.scale_eighths = s});
      auto want = decode_jpeg(rgb, {.scale_eighths = s});
      ASSERT_TRUE(img && want);
      // The loop indexes both buffers by the length of the first, so equal sizes are a
      // precondition and not just a check.
      ASSERT_EQ(img->pixels.size(), want->pixels.size());
      double diff = 0;
      for (size_t i = 0; i < img->pixels.size(); ++i) diff += std::abs(int(img->pixels[i]) - int(want->pixels[i]));
      EXPECT_LT(diff / double(img->pixels.size()), 6.0) << "scale " << s << "/8";
    }
  }
}

// The profile must come back byte for byte from the probe as well as from the decode, so a caller
// can read it without decoding pixels.
TEST(Codecs, IccProfilesAreKept) {
  const Bytes icc = fixtures::srgb_icc_profile();
  std::vector<std::pair<const char*, Bytes>> cases = {
      {"jpeg", fixtures::make_jpeg({.icc = icc})},
      {"png", fixtures::make_png({.icc = icc})},
      {"webp", fixtures::make_webp({.icc = icc})},
      {"tiff", fixtures::make_tiff({.icc = icc})},
  };
  if (fixtures::heif_encoder_available(false)) cases.push_back({"heic", fixtures::make_heif({.icc = icc})});
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    auto info = probe_image(bytes);
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->icc, icc);
    auto img = decode_image(bytes);
    ASSERT_TRUE(img) << img.error();
    EXPECT_EQ(img->icc, icc);
  }
  // A file without a profile leaves the field empty; no default profile is filled in.
  auto plain = decode_image(fixtures::make_jpeg({}));
  EXPECT_TRUE(plain->icc.empty());
}

TEST(Codecs, JpegEncoderRoundTrip) {
  const Bytes icc = fixtures::srgb_icc_profile();
  const Bytes exif = fixtures::exif_block({.orientation = 6});
  auto src = decode_image(fixtures::make_png({.width = 120, .height = 80, .channels = 4, .bit_depth = 16}));
  ASSERT_TRUE(src);
  // RGBA 16-bit goes in; JPEG holds 8-bit RGB.
  auto jpeg = encode_jpeg(*src, {.quality = 90, .icc = icc, .exif = exif});
  ASSERT_TRUE(jpeg) << jpeg.error();
  // The EXIF block is stored as given and the pixels are not turned to match it: the picture read
  // back is still 120 wide and fits the unturned pattern.
  EXPECT_EQ(exif::read_exif_orientation(*jpeg), 6);
  auto back = decode_jpeg(*jpeg);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->width, 120u);
  EXPECT_EQ(back->channels, 3);
  EXPECT_EQ(back->icc, icc);
  EXPECT_LT(pattern_error(*back), 8.0);
  // Grey stays grey; an empty picture is refused with a text.
  auto grey = decode_image(fixtures::make_png({.channels = 1}));
  auto gjpeg = encode_jpeg(*grey);
  ASSERT_TRUE(gjpeg);
  // One component in the file shows that grey was written as grey and not spread over three
  // channels.
  EXPECT_EQ(probe_jpeg(*gjpeg)->components, 1);
  EXPECT_FALSE(encode_jpeg(Image{}));
}

TEST(Codecs, PngEncoderRoundTripsEveryLayout) {
  const Bytes icc = fixtures::srgb_icc_profile();
  for (int channels = 1; channels <= 4; ++channels)
    for (int depth : {8, 16}) {
      SCOPED_TRACE(::testing::Message() << channels << " channels, " << depth << " bits");
      auto src = decode_image(fixtures::make_png({.width = 37, .height = 21, .channels = channels, .bit_depth = depth}));
      ASSERT_TRUE(src);
      // The second set of options changes the compression effort and the row filter. Both may
      // alter the file's size but not a single sample, so the same equality holds for either set.
      for (PngEncodeOptions opts : {PngEncodeOptions{}, PngEncodeOptions{.compression_level = 1, .sub_filter_only = true, .icc = icc}}) {
        auto png = encode_png(*src, opts);
        ASSERT_TRUE(png) << png.error();
        auto back = decode_png(*png);
        ASSERT_TRUE(back) << back.error();
        // PNG stores 16-bit samples big-endian, so on a little-endian machine both directions have
        // to swap bytes for this to hold.
        EXPECT_EQ(back->pixels, src->pixels);
        EXPECT_EQ(back->channels, channels);
        EXPECT_EQ(back->bit_depth, depth);
        // The RGB profile is left out of grey pictures, which it does not fit.
        if (channels >= 3) EXPECT_EQ(back->icc, Bytes(opts.icc.begin(), opts.icc.end()));
        else EXPECT_TRUE(back->icc.empty());
      }
    }
  // The buffer has the 2 * 2 * 5 = 20 bytes that five channels need, so the channel count is what
  // gets refused and not a short buffer.
  Image bad;
  bad.width = bad.height = 2;
  bad.channels = 5;
  bad.pixels.resize(20);
  EXPECT_FALSE(encode_png(bad));
}

TEST(Codecs, ConversionsTo8BitRgb) {
  Image grey16;
  grey16.width = 2;
  grey16.height = 1;
  grey16.channels = 2;
  grey16.bit_depth = 16;
  grey16.pixels.resize(8);
  // Two pixels of grey and alpha: white with alpha 0, then 25700 with full alpha. Dividing by 257
  // gives 255 and 100. The RGB result ignores alpha, so the first pixel stays white, while to_8bit
  // keeps it as a second channel.
  const uint16_t values[] = {65535, 0, 257 * 100, 65535};
  std::memcpy(grey16.pixels.data(), values, 8);
  const Image rgb = to_rgb8(grey16);
  EXPECT_EQ(rgb.channels, 3);
  EXPECT_EQ(rgb.bit_depth, 8);
  EXPECT_EQ(rgb.pixels, (Bytes{255, 255, 255, 100, 100, 100}));
  const Image eight = to_8bit(grey16);
  EXPECT_EQ(eight.channels, 2);
  EXPECT_EQ(eight.pixels, (Bytes{255, 0, 100, 255}));
}

}  // namespace
}  // namespace tarvilo::codecs

namespace tarvilo::codecs {
namespace {

// The thumbnail and analysis pools decode on many threads at once: every
// decoder keeps its state per call (libtiff's handlers, libheif's context).
TEST(Codecs, ConcurrentDecodesAgree) {
  std::vector<Bytes> files = {
      fixtures::make_jpeg({.width = 200, .height = 120}),
      fixtures::make_jpeg({.width = 200, .height = 120, .color = fixtures::JpegColor::cmyk}),
      fixtures::make_png({.width = 200, .height = 120, .bit_depth = 16}),
      fixtures::make_tiff({.width = 200, .height = 120, .palette = true}),
      fixtures::make_tiff({.width = 200, .height = 120}),
      fixtures::make_webp({.width = 200, .height = 120}),
  };
  if (fixtures::heif_encoder_available(false)) files.push_back(fixtures::make_heif({.width = 200, .height = 120}));
  if (fixtures::heif_encoder_available(true)) files.push_back(fixtures::make_heif({.width = 200, .height = 120, .avif = true}));
  files.push_back(Bytes(100, 1));  // an error path in the mix
  // The answers to compare with are made on one thread before the others start. From then on the
  // threads only read both vectors, so they need no lock.
  std::vector<Result<Image>> reference;
  for (const auto& f : files) reference.push_back(decode_image(f));
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 4; ++round)
        for (size_t i = 0; i < files.size(); ++i) {
          // Each thread starts at another place in the list, so different decoders overlap in
          // time: with 9 files, thread 3 goes 3, 4, ... 8, 0, 1, 2. Every round still covers all
          // files.
          const size_t k = (i + size_t(t)) % files.size();
          auto img = decode_image(files[k]);
          const auto& ref = reference[k];
          // The order of the tests matters: once both sides are known to agree on success or
          // failure, reading the reference's pixels or error text is valid.
          if (img.has_value() != ref.has_value() || (img && img->pixels != ref->pixels) ||
              (!img && img.error() != ref.error()))
            ++mismatches;
        }
    });
  // The joins come before the count is read, and before the vectors the threads refer to go out of
  // scope.
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace tarvilo::codecs
