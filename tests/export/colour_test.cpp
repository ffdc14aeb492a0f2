// Source colour decisions over generated files: every fixed text, the
// profiles that pass, and the EXIF rewrite of the JPEG export.
#include <gtest/gtest.h>
#include <lcms2.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "export/jpeg_export.h"
#include "export/pipeline.h"
#include "export/source_icc.h"
#include "export/support.h"
#include "export/texts.h"
#include "export_test_util.h"
#include "imaging/codecs/codecs.h"
#include "imaging/containers.h"

namespace tarvilo::testing {
namespace {

namespace T = export_texts;

// There are three outcomes: an error holding the refusal text, success with no profile, and
// success with profile bytes. Hence `*r` asks whether a profile is present and `**r` is the
// profile itself.
Result<std::optional<IccBytes>> decide(const Bytes& b, bool heif = false) {
  return resolve_source_icc_bytes(std::span<const uint8_t>(b), heif);
}

// An accepted file yields a marker text, so a comparison with a refusal fails with a readable
// message instead of asking a success for its error.
std::string refusal(const Bytes& b, bool heif = false) {
  auto r = decide(b, heif);
  return r ? std::string("<accepted>") : r.error();
}

// A well-formed ICC profile that is not RGB, for the refusals that depend on the colour space. The
// first save, without a buffer, only reports the size; the second fills the buffer.
Bytes grey_profile() {
  cmsToneCurve* g = cmsBuildGamma(nullptr, 2.2);
  cmsHPROFILE p = cmsCreateGrayProfile(cmsD50_xyY(), g);
  cmsUInt32Number n = 0;
  cmsSaveProfileToMem(p, nullptr, &n);
  Bytes out(n);
  cmsSaveProfileToMem(p, out.data(), &n);
  cmsCloseProfile(p);
  cmsFreeToneCurve(g);
  return out;
}

// A PNG with chunks added before IDAT.
Bytes png_with(std::vector<PngChunk> extra, const Bytes& base = fixtures::make_png({.width = 8, .height = 8})) {
  // IHDR must stay the first chunk, so the extra ones go in at index 1, in the order given.
  auto chunks = parse_png_chunks(base);
  chunks->insert(chunks->begin() + 1, extra.begin(), extra.end());
  return serialize_png_chunks(*chunks);
}

PngChunk chunk(const char* type, Bytes data) {
  PngChunk c;
  // Chunk types are exactly four bytes, with no terminator.
  std::memcpy(c.type.data(), type, 4);
  c.data = std::move(data);
  return c;
}

// `compressBound` gives the worst-case size. `compress2` then sets `n` to the length really used,
// and the buffer is cut to that.
Bytes zlib(const Bytes& in) {
  uLongf n = compressBound(uLong(in.size()));
  Bytes out(n);
  compress2(out.data(), &n, in.data(), uLong(in.size()), 9);
  out.resize(n);
  return out;
}

// Layout of an iCCP chunk: the name, its NUL, one byte for the compression method (0 is deflate),
// then the zlib stream. With a one-letter name the method byte is at index 2, which the tests
// below rely on.
Bytes iccp_data(const std::string& name, const Bytes& profile) {
  Bytes d(name.begin(), name.end());
  d.push_back(0);
  d.push_back(0);
  const Bytes z = zlib(profile);
  d.insert(d.end(), z.begin(), z.end());
  return d;
}

// One APP2 piece: a 12-byte signature that includes its NUL, the piece number counted from 1, the
// number of pieces, then the data. The explicit length 12 is needed because a plain literal would
// stop at the NUL.
JpegSegment icc_piece(uint8_t seq, uint8_t count, const Bytes& payload) {
  JpegSegment s;
  s.marker = 0xE2;
  s.payload = std::string("ICC_PROFILE\0", 12) + char(seq) + char(count) + std::string(payload.begin(), payload.end());
  return s;
}

// A little-endian TIFF of one 2x2 image with the given samples and
// photometric interpretation.
Bytes tiff_with(uint16_t bits, uint16_t photometric, uint16_t samples) {
  exif::WriterIfd ifd;
  ifd.add_long(256, {2});
  ifd.add_long(257, {2});
  // BitsPerSample holds one value for each sample of a pixel.
  std::vector<uint16_t> b(samples, bits);
  ifd.add_short(258, b);
  ifd.add_short(259, {1});
  ifd.add_short(262, {photometric});
  // The strip offset is 0 and no pixels are appended, so the file serves decisions made from tags
  // and cannot stand in for a picture.
  ifd.add_long(273, {0});
  ifd.add_short(277, {samples});
  ifd.add_long(278, {2});
  // Four pixels: with 3 samples of 32 bits this gives 48 bytes.
  ifd.add_long(279, {4u * samples * bits / 8});
  return *exif::write_tiff({ifd}, exif::ByteOrder::little);
}

TEST(SourceColour, JpegRules) {
  const Bytes icc = fixtures::srgb_icc_profile();
  auto ok = decide(fixtures::make_jpeg({.width = 8, .height = 8, .icc = icc}));
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_TRUE(*ok);
  EXPECT_EQ(**ok, icc);
  auto none = decide(fixtures::make_jpeg({.width = 8, .height = 8}));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // A CMYK JPEG is refused even though the profile it carries is a valid sRGB one.
  EXPECT_EQ(refusal(fixtures::make_jpeg({.width = 8, .height = 8, .color = fixtures::JpegColor::cmyk, .icc = icc})),
            T::kCmykJpeg);
  const Bytes plain = fixtures::make_jpeg({.width = 8, .height = 8});
  const Bytes half(icc.begin(), icc.begin() + long(icc.size() / 2));
  const Bytes rest(icc.begin() + long(icc.size() / 2), icc.end());
  // The second half comes first in the file, so the result equals `icc` only if the pieces are
  // joined by number and not by position.
  auto two_one = decide(with_segments(plain, {icc_piece(2, 2, rest), icc_piece(1, 2, half)}));
  ASSERT_TRUE(two_one) << two_one.error();
  EXPECT_EQ(**two_one, icc);
  JpegSegment short_piece;
  short_piece.marker = 0xE2;
  // 13 bytes are the signature and a piece number; the count byte that should follow is absent.
  short_piece.payload = std::string("ICC_PROFILE\0\1", 13);
  EXPECT_EQ(refusal(with_segments(plain, {short_piece})), T::kJpegIccHeader);
  // Three ways a set of pieces can be inconsistent: number 1 twice, number 3 out of 2, and a
  // single piece that says it is one of 3.
  EXPECT_EQ(refusal(with_segments(plain, {icc_piece(1, 2, half), icc_piece(1, 2, rest)})), T::kJpegIccPieces);
  EXPECT_EQ(refusal(with_segments(plain, {icc_piece(1, 2, half), icc_piece(3, 2, rest)})), T::kJpegIccPieces);
  EXPECT_EQ(refusal(with_segments(plain, {icc_piece(1, 3, icc)})), T::kJpegIccPieces);
  // The numbering is correct here, so the pieces pass and the refusal comes from the empty profile
  // they add up to.
  EXPECT_EQ(refusal(with_segments(plain, {icc_piece(1, 1, {})})),
            std::string(T::kBadIcc) + "Requested data is empty or does not exist.");
  // Only the beginning of the message is compared, which leaves the text after it free to vary.
  EXPECT_EQ(refusal(with_segments(plain, {icc_piece(1, 1, Bytes(200, 3))})).rfind(
                std::string(T::kBadIcc) + "Could not create the object.", 0),
            0u);
}

TEST(SourceColour, PngRules) {
  const Bytes icc = fixtures::srgb_icc_profile();
  // The bytes are primaries, transfer, matrix and full-range flag. 9 and 16 mean BT.2020 with PQ
  // and are refused; 1 and 13 on the next line mean BT.709 primaries with the sRGB curve and pass.
  EXPECT_EQ(refusal(png_with({chunk("cICP", {9, 16, 0, 1})})), T::kPngCicp);
  EXPECT_TRUE(decide(png_with({chunk("cICP", {1, 13, 0, 1})})));
  EXPECT_EQ(refusal(png_with({chunk("iCCP", iccp_data("a", icc)), chunk("iCCP", iccp_data("b", icc))})),
            T::kPngIccTwice);
  // There is no NUL in the data, so the name never ends.
  EXPECT_EQ(refusal(png_with({chunk("iCCP", Bytes{'n', 'o', 'n', 'u', 'l'})})), T::kPngIccName);
  // PNG allows names of 1 to 79 bytes. This one is a byte too long, and the next case sits exactly
  // on the limit.
  EXPECT_EQ(refusal(png_with({chunk("iCCP", iccp_data(std::string(80, 'n'), icc))})), T::kPngIccHeader);
  // The sRGB chunk beside the profile does not displace it: the embedded bytes still come back.
  auto named79 = decide(png_with({chunk("iCCP", iccp_data(std::string(79, 'n'), icc)), chunk("sRGB", {0})}));
  ASSERT_TRUE(named79) << named79.error();
  EXPECT_EQ(**named79, icc);
  Bytes wrong_method = iccp_data("p", icc);
  // Index 2 follows the name `p` and its NUL, so this sets a compression method other than
  // deflate.
  wrong_method[2] = 1;
  EXPECT_EQ(refusal(png_with({chunk("iCCP", wrong_method)})), T::kPngIccHeader);
  // Name and method are complete, but nothing follows them. That counts as a header fault, whereas
  // three bytes that are not a zlib stream count as a data fault.
  EXPECT_EQ(refusal(png_with({chunk("iCCP", Bytes{'p', 0, 0})})), T::kPngIccHeader);
  EXPECT_EQ(refusal(png_with({chunk("iCCP", Bytes{'p', 0, 0, 1, 2, 3})})), T::kPngIccData);
  // A few kilobytes that inflate past the cap are refused, not inflated.
  EXPECT_EQ(refusal(png_with({chunk("iCCP", iccp_data("bomb", Bytes(kMaxIccBytes + 1000, 0)))})), T::kPngIccData);
  // gAMA stores the value times 100000, and 0xD6D8 is 55000, or 0.55.
  const Bytes gama55000 = {0, 0, 0xD6, 0xD8};
  // With an sRGB chunk present the odd gamma is passed over; the same gAMA alone is refused on the
  // next line.
  EXPECT_TRUE(decide(png_with({chunk("sRGB", {0}), chunk("gAMA", gama55000)})));
  EXPECT_EQ(refusal(png_with({chunk("gAMA", gama55000)})), T::kPngGamma);
  // 0xB18F is 45455, the usual 1/2.2.
  EXPECT_TRUE(decide(png_with({chunk("gAMA", {0, 0, 0xB1, 0x8F})})));
  // The chunk has the right length, eight 4-byte values, but each is 0x01010101, far from any sRGB
  // coordinate.
  EXPECT_EQ(refusal(png_with({chunk("cHRM", Bytes(32, 1))})), T::kPngChrm);
  EXPECT_EQ(refusal(png_with({chunk("iCCP", iccp_data("g", grey_profile()))})), T::kNotRgbIcc);
}

TEST(SourceColour, WebpTiffAndOtherFormats) {
  EXPECT_EQ(refusal(fixtures::make_webp({.width = 8, .height = 8, .icc = grey_profile()})), T::kNotRgbIcc);
  EXPECT_TRUE(decide(fixtures::make_webp({.width = 8, .height = 8})));
  // `tiff_with` writes no SampleFormat tag, so 32 bits per sample are enough for this refusal.
  EXPECT_EQ(refusal(tiff_with(32, 2, 3)), T::kFloatTiff);
  // Photometric 5 is the separated, or ink, interpretation, here with four samples.
  EXPECT_EQ(refusal(tiff_with(8, 5, 4)), T::kCmykTiff);
  auto t16 = decide(fixtures::make_tiff({.width = 8, .height = 8, .bit_depth = 16}));
  ASSERT_TRUE(t16) << t16.error();
  // Accepted without a profile: 16-bit samples are no obstacle in themselves.
  EXPECT_FALSE(*t16);
  // The start of an `ftyp` box whose major brand is `avif`. Zeros pad it well past the 28 bytes
  // the box declares.
  Bytes avif = {0, 0, 0, 0x1C, 'f', 't', 'y', 'p', 'a', 'v', 'i', 'f'};
  avif.resize(64, 0);
  EXPECT_EQ(refusal(avif), T::kAvif);
  EXPECT_EQ(refusal(Bytes{'G', 'I', 'F', '8', '9', 'a', 0, 0}), T::kOtherFormat);
  EXPECT_EQ(refusal(Bytes{'B', 'M', 0, 0, 0, 0}), T::kOtherFormat);
  // These bytes match no signature, which gives a different text from formats that are recognised
  // but not handled.
  EXPECT_EQ(refusal(Bytes(16, 0x11)), "The image format could not be determined");
  // The extension heif selects the HEIF rules whatever the bytes.
  EXPECT_NE(refusal(fixtures::make_jpeg({.width = 8, .height = 8}), true), "<accepted>");
}

TEST(SourceColour, ExifColourSpaceWithoutProfile) {
  // ColorSpace 65535 (uncalibrated) in the EXIF IFD.
  exif::WriterIfd exif_ifd;
  exif_ifd.add_short(0xA001, {65535});
  exif::WriterIfd ifd0;
  ifd0.add_child(34665, exif_ifd);
  const Bytes block = *exif::write_tiff({ifd0}, exif::ByteOrder::big);
  // The block is big-endian here and little-endian in the accepted case below, so the tag is
  // looked up in both orders.
  EXPECT_EQ(refusal(fixtures::make_jpeg({.width = 8, .height = 8, .exif_raw = block})), T::kExifColourSpace);
  exif::WriterIfd srgb;
  // ColorSpace 1 is the EXIF value for sRGB.
  srgb.add_short(0xA001, {1});
  exif::WriterIfd ifd0b;
  ifd0b.add_child(34665, srgb);
  EXPECT_TRUE(decide(fixtures::make_jpeg({.width = 8, .height = 8, .exif_raw = *exif::write_tiff({ifd0b}, exif::ByteOrder::little)})));
}

// EXIF with ColorSpace `space` in the EXIF IFD and, when given, an
// interoperability index.
Bytes exif_colour_declaration(uint16_t space, std::optional<std::string> interop_index) {
  exif::WriterIfd exif_ifd;
  exif_ifd.add_short(0xA001, {space});
  // The index is tag 1 of a directory of its own, which the EXIF directory links through tag
  // 40965. Without an index that link is not written at all.
  if (interop_index) {
    exif::WriterIfd interop;
    interop.add_ascii(1, *interop_index);
    exif_ifd.add_child(40965, interop);
  }
  exif::WriterIfd ifd0;
  ifd0.add_ascii(exif::kTagMake, "TestCam");
  ifd0.add_child(34665, exif_ifd);
  return *exif::write_tiff({ifd0}, exif::ByteOrder::little);
}

// A camera set to Adobe RGB declares it in its EXIF alone: uncalibrated
// with the interoperability index "R03". Anything else uncalibrated stays
// refused.
TEST(SourceColour, ExifAdobeRgbDeclaration) {
  struct Case {
    uint16_t space;
    std::optional<std::string> index;
    bool adobe;  // else refused
  };
  // Each refused row breaks one half of the rule: the index is different or absent, or the index
  // is R03 but the colour space is 2 and not 65535.
  for (const Case& c : {Case{65535, "R03", true}, Case{65535, "R98", false}, Case{65535, std::nullopt, false},
                        Case{65535, "THM", false}, Case{2, "R03", false}}) {
    const Bytes jpeg = fixtures::make_jpeg({.width = 8, .height = 8, .exif_raw = exif_colour_declaration(c.space, c.index)});
    auto decided = decide(jpeg);
    const std::string label = std::to_string(c.space) + " " + c.index.value_or("-");
    if (!c.adobe) {
      EXPECT_EQ(refusal(jpeg), T::kExifColourSpace) << label;
      continue;
    }
    ASSERT_TRUE(decided) << label << ": " << decided.error();
    ASSERT_TRUE(*decided) << label;
    // The JPEG embeds no profile, so the bytes returned are the ones the program supplies for
    // Adobe RGB.
    EXPECT_EQ(**decided, *adobe_rgb_profile_bytes()) << label;
  }
}

TEST_F(ExportTest, AdobeRgbCameraJpegExportsWithItsColoursInSrgb) {
  // A patch of Adobe RGB (60, 160, 60): a green outside sRGB's reach in
  // saturation, so the conversion moves it visibly.
  const std::array<uint8_t, 4> patch = {60, 160, 60, 0};
  // Both photos have the same pixels and the same ColorSpace of 65535. They differ only in the
  // interoperability index, so any difference in outcome comes from it.
  const auto adobe = photo("adobe.jpg", fixtures::make_jpeg({.width = 32, .height = 32, .quality = 100, .solid = patch,
                                                             .exif_raw = exif_colour_declaration(65535, "R03")}));
  const auto plain = photo("plain.jpg", fixtures::make_jpeg({.width = 32, .height = 32, .quality = 100, .solid = patch,
                                                             .exif_raw = exif_colour_declaration(65535, std::nullopt)}));
  // The expected colour, through Little CMS from the published primaries.
  const Bytes profile = fixtures::adobe_rgb_icc_profile();
  cmsHPROFILE src = cmsOpenProfileFromMem(profile.data(), cmsUInt32Number(profile.size()));
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  cmsHTRANSFORM xf = cmsCreateTransform(src, TYPE_RGB_8, srgb, TYPE_RGB_8, INTENT_RELATIVE_COLORIMETRIC,
                                        cmsFLAGS_BLACKPOINTCOMPENSATION);
  uint8_t want[3];
  cmsDoTransform(xf, patch.data(), want, 1);
  cmsDeleteTransform(xf);
  cmsCloseProfile(srgb);
  cmsCloseProfile(src);
  // Guards the comparison below: if the expected colour lay close to the patch, an export that
  // converted nothing could pass within the tolerance of 2.
  ASSERT_GT(std::abs(int(want[0]) - int(patch[0])), 8);  // the conversion shows

  ExportRequest r;
  r.image = adobe;
  r.output_dir = out_;
  r.format = ExportFormat::jpeg;
  r.quality = 100;
  auto written = export_image_task(r);
  ASSERT_TRUE(written) << written.error();
  auto back = codecs::decode_file(*written);
  ASSERT_TRUE(back);
  // Pixel (16, 16) of the 32x32 picture, at three bytes per pixel: (16 * 32 + 16) * 3 = byte 1584.
  const uint8_t* centre = &back->pixels[(size_t(16) * back->width + 16) * 3];
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(centre[c], want[c], 2) << c;
  // The source said 65535 and R03. After conversion the EXIF must describe sRGB too, or a viewer
  // could apply Adobe RGB to pixels that have already been converted.
  EXPECT_EQ(exiftool_tag(*written, "ColorSpace"), "1");
  EXPECT_EQ(exiftool_tag(*written, "InteropIndex"), "R98");
  EXPECT_NE(exiftool_tag(*written, "ProfileDescription").find("sRGB"), std::string::npos);
  // The lossless formats keep the pixels and store the profile they are in.
  r.format = ExportFormat::png;
  auto png = export_image_task(r);
  ASSERT_TRUE(png) << png.error();
  EXPECT_NE(exiftool_tag(*png, "ProfileDescription").find("Adobe RGB"), std::string::npos);

  r.image = plain;
  r.format = ExportFormat::jpeg;
  EXPECT_EQ(export_image_task(r).error(), T::kExifColourSpace);
  // The support check says the same as the export.
  EXPECT_TRUE(check_export_support_one(adobe.string()).unavailable.empty());
  const auto refused = check_export_support_one(plain.string()).unavailable;
  // JPEG is the single format withheld from the undeclared photo.
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused.at("jpeg"), T::kExifColourSpace);
}

TEST(SourceColour, HeifRules) {
  // The encoder depends on the libheif build at hand, so the test is skipped where there is none.
  if (!fixtures::heif_encoder_available(false)) GTEST_SKIP() << "no HEVC encoder";
  const Bytes icc = fixtures::srgb_icc_profile();
  auto with_icc = decide(fixtures::make_heif({.width = 16, .height = 16, .icc = icc}), true);
  ASSERT_TRUE(with_icc) << with_icc.error();
  EXPECT_EQ(**with_icc, icc);
  // Without an ICC profile the encoder's NCLX box decides.
  auto plain = decide(fixtures::make_heif({.width = 16, .height = 16}), true);
  // Either outcome is accepted, since the encoder chooses the NCLX values: success must bring a
  // profile, and a refusal must name HEIF.
  if (plain) EXPECT_TRUE(*plain);
  else EXPECT_NE(plain.error().find("HEIF"), std::string::npos) << plain.error();
}

TEST(SourceColour, ProfilesBuiltHere) {
  auto srgb = srgb_profile_bytes();
  ASSERT_TRUE(srgb);
  auto p3 = display_p3_profile_bytes();
  ASSERT_TRUE(p3) << p3.error();
  // Opening the bytes with Little CMS shows that they parse as a profile, not just that some were
  // produced.
  cmsHPROFILE p = cmsOpenProfileFromMem(p3->data(), cmsUInt32Number(p3->size()));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(cmsGetColorSpace(p), cmsSigRgbData);
  cmsCloseProfile(p);
}

TEST(SourceColour, ConversionToSrgbChangesWideGamutRed) {
  codecs::Image img{.width = 1, .height = 1, .channels = 3, .bit_depth = 16};
  // Three 16-bit channels make 6 bytes. `resize` fills them with zero, so setting the first sample
  // leaves pure red.
  img.pixels.resize(6);
  img.samples16()[0] = 65535;
  auto p3 = display_p3_profile_bytes();
  // The conversion works in place on `img`. Full Display P3 red lies outside sRGB, so its red
  // channel ends at the top of the range.
  ASSERT_TRUE(convert_to_srgb(img, *p3));
  EXPECT_EQ(img.samples16()[0], 65535);  // clipped red stays full
  auto srgb = srgb_profile_bytes();
  img.samples16()[0] = 30000, img.samples16()[1] = 20000, img.samples16()[2] = 10000;
  ASSERT_TRUE(convert_to_srgb(img, *srgb));
  // From sRGB to sRGB the values should barely move; 40 of 65535 allows for rounding in the
  // transform.
  EXPECT_NEAR(img.samples16()[0], 30000, 40);
  EXPECT_EQ(convert_to_srgb(img, grey_profile()).error(), T::kNotRgbIcc);
}

// ---- EXIF rewrite ----

std::vector<uint8_t> exif_payload(const Bytes& tiff) {
  // Offsets inside the TIFF block count from its own first byte, not from this 6-byte prefix. That
  // is why readers of a payload skip 6 bytes first.
  std::vector<uint8_t> p = {'E', 'x', 'i', 'f', 0, 0};
  p.insert(p.end(), tiff.begin(), tiff.end());
  return p;
}

TEST(ExportExif, RewritesSizesOrientationColourSpaceAndInterop) {
  exif::WriterIfd interop;
  interop.add_ascii(1, "R03");
  exif::WriterIfd exif_ifd;
  // Width is a LONG and height a SHORT, so the rewrite has to store its number in whichever type
  // the entry already has.
  exif_ifd.add_long(40962, {6000});
  exif_ifd.add_short(40963, {4000});
  exif_ifd.add_short(40961, {65535});
  exif_ifd.add_child(40965, interop);
  exif::WriterIfd ifd0;
  ifd0.add_short(274, {6});
  ifd0.add_ascii(1, "R03");  // tag 1 in IFD0 is not touched
  ifd0.add_child(34665, exif_ifd);
  for (auto order : {exif::ByteOrder::little, exif::ByteOrder::big}) {
    auto p = exif_payload(*exif::write_tiff({ifd0}, order));
    const size_t size = p.size();
    ASSERT_TRUE(rewrite_export_exif(p, 2000, 1333));
    // The values are changed without resizing the payload, so the offsets stored in it stay valid.
    EXPECT_EQ(p.size(), size);
    auto fields = exif::read_exif_fields(std::span<const uint8_t>(p).subspan(6));
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->reader.unsigned_value(*fields->tiff_field(274)), 1u);
    EXPECT_EQ(fields->reader.unsigned_value(*fields->exif_field(40962)), 2000u);
    EXPECT_EQ(fields->reader.unsigned_value(*fields->exif_field(40963)), 1333u);
    EXPECT_EQ(fields->reader.unsigned_value(*fields->exif_field(40961)), 1u);
    EXPECT_EQ(fields->reader.ascii_value(*fields->tiff_field(1)), "R03");
    // Follows the pointer from the EXIF directory, as tag 1 also exists in IFD0 and must keep its
    // R03 there.
    auto io = fields->reader.pointed_ifd(*fields->exif, 40965);
    ASSERT_TRUE(io);
    EXPECT_EQ(fields->reader.ascii_value(*io->find(1)), "R98");
  }
}

TEST(ExportExif, Refusals) {
  exif::WriterIfd ifd0;
  ifd0.add_short(256, {100});
  auto p = exif_payload(*exif::write_tiff({ifd0}, exif::ByteOrder::little));
  // The entry is a SHORT, which holds at most 65535, so a width of 70000 cannot be stored in it.
  EXPECT_EQ(rewrite_export_exif(p, 70000, 10).error(), T::kIntConversion);
  std::vector<uint8_t> bad = {'E', 'x', 'i', 'f', 0, 0, 'X', 'X'};
  EXPECT_EQ(rewrite_export_exif(bad, 1, 1).error(), T::kExifByteOrder);
  // The byte order is fine, but the number after it is 43 where TIFF requires 42.
  std::vector<uint8_t> header = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 43, 0};
  EXPECT_EQ(rewrite_export_exif(header, 1, 1).error(), T::kExifHeader);
  // The payload ends after two of the four bytes of the IFD0 offset.
  std::vector<uint8_t> short_ifd = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0};
  EXPECT_EQ(rewrite_export_exif(short_ifd, 1, 1).error(), T::kExifIfd);
  // IFD0 offset far past the payload (checked in 64 bits).
  std::vector<uint8_t> far = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 0xF8, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(rewrite_export_exif(far, 1, 1).error(), T::kExifIfd);
  // One entry declared, cut inside its fields.
  std::vector<uint8_t> cut = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0};
  // The 22 bytes end after the tag, the type and two of the four count bytes. Cutting to 19 below
  // leaves half of the type, so the fault is reported one field earlier.
  EXPECT_EQ(rewrite_export_exif(cut, 1, 1).error(), T::kExifEntryCount);
  cut.resize(19);
  EXPECT_EQ(rewrite_export_exif(cut, 1, 1).error(), T::kExifEntryType);
  // Exif pointer back at IFD0.
  std::vector<uint8_t> loop = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x69, 0x87, 4, 0,
                               1,   0,   0,   0,   8,   0, 0, 0, 0, 0, 0, 0};
  // Tag 0x8769 is the Exif pointer and its value 8 is where IFD0 itself starts. Following it
  // without remembering visited directories would not end.
  EXPECT_EQ(rewrite_export_exif(loop, 1, 1).error(), T::kExifLoop);
  // A pointer of type SHORT or of value 0 is ignored.
  loop[18] = 3;
  // Byte 18 is the low byte of the entry's type: 6 for the prefix, 8 for the header, 2 for the
  // entry count and 2 for the tag. As a SHORT the pointer is not followed, so the loop is never
  // entered.
  EXPECT_TRUE(rewrite_export_exif(loop, 1, 1));
  exif::WriterIfd counted;
  // Two orientation values where exactly one is expected.
  counted.add_short(274, {1, 2});
  auto two = exif_payload(*exif::write_tiff({counted}, exif::ByteOrder::little));
  EXPECT_EQ(rewrite_export_exif(two, 1, 1).error(), T::kExifImageCount);
  exif::WriterIfd typed;
  // The width entry has a text type, which cannot take a number.
  typed.add_ascii(256, "");
  auto ascii = exif_payload(*exif::write_tiff({typed}, exif::ByteOrder::little));
  EXPECT_EQ(rewrite_export_exif(ascii, 1, 1).error(), T::kExifImageType);
}

// IFD1's JPEG thumbnail of a payload: its bytes, or nothing when IFD0
// links no directory or the directory has none.
std::optional<Bytes> thumbnail_of(const std::vector<uint8_t>& payload) {
  // The reader is given the payload without its prefix, so the offsets read below index straight
  // into `reader->bytes()`.
  auto reader = exif::TiffReader::open(std::span<const uint8_t>(payload).subspan(6));
  if (!reader) return std::nullopt;
  auto chain = reader->ifd_chain();
  if (!chain || chain->size() < 2) return std::nullopt;
  const exif::TiffEntry* at = (*chain)[1].find(0x201);
  const exif::TiffEntry* length = (*chain)[1].find(0x202);
  if (!at || !length) return std::nullopt;
  const uint32_t o = *reader->unsigned_value(*at), n = *reader->unsigned_value(*length);
  // Added in 64 bits, since two 32-bit values could wrap around and pass the check.
  if (uint64_t(o) + n > reader->bytes().size()) return std::nullopt;
  return Bytes(reader->bytes().begin() + o, reader->bytes().begin() + o + n);
}

TEST(ExportExif, ThumbnailReplacedOrDropped) {
  const Bytes fresh(300, 0x5A);
  // Larger than any JPEG segment can hold, whatever else the payload contains.
  const Bytes huge(70000, 0x5A);
  exif::WriterIfd ifd0;
  ifd0.add_short(274, {6});
  exif::WriterIfd jpeg_ifd1;
  // Compression 6 with the tag pair 0x201/0x202 is the JPEG form of a thumbnail. The other
  // directory uses compression 1 and strips, the form that is dropped.
  jpeg_ifd1.add_short(259, {6});
  jpeg_ifd1.add_blobs(0x201, 0x202, {Bytes(2000, 0xAB)});
  exif::WriterIfd strip_ifd1;
  strip_ifd1.add_short(259, {1});
  strip_ifd1.add_blobs(273, 279, {Bytes(2000, 0xAB)});
  struct Case {
    std::string name;
    std::vector<exif::WriterIfd> chain;
    Bytes made;
    size_t trailing;  // bytes after the old thumbnail
    ThumbnailOutcome outcome;
  };
  const std::vector<Case> cases = {
      {"replaced", {ifd0, jpeg_ifd1}, fresh, 0, ThumbnailOutcome::replaced},
      {"replaced, not last", {ifd0, jpeg_ifd1}, fresh, 16, ThumbnailOutcome::replaced},
      {"too large for a segment", {ifd0, jpeg_ifd1}, huge, 0, ThumbnailOutcome::dropped},
      {"nothing made", {ifd0, jpeg_ifd1}, {}, 0, ThumbnailOutcome::dropped},
      {"uncompressed", {ifd0, strip_ifd1}, fresh, 0, ThumbnailOutcome::dropped},
      {"no IFD1", {ifd0}, fresh, 0, ThumbnailOutcome::none},
  };
  for (const Case& c : cases)
    for (auto order : {exif::ByteOrder::little, exif::ByteOrder::big}) {
      auto p = exif_payload(*exif::write_tiff(c.chain, order));
      // Bytes added after the TIFF block keep the old thumbnail from being the last thing in the
      // payload.
      p.insert(p.end(), c.trailing, 0x77);
      const std::vector<uint8_t> before = p;
      // The new thumbnail is handed over as a callback, and an empty result from it means that
      // none could be made.
      EXPECT_EQ(replace_exif_thumbnail(p, [&] { return c.made; }), c.outcome) << c.name;
      // A segment's 16-bit length counts its own two bytes, which leaves 65535 - 2 for the
      // payload.
      EXPECT_LE(p.size(), 65533u) << c.name;
      // Whatever happens to a thumbnail, the old picture can no longer be
      // read from the payload.
      if (c.outcome != ThumbnailOutcome::none)
        EXPECT_EQ(std::search(p.begin(), p.end(), before.end() - 2000 - long(c.trailing), before.end() - long(c.trailing)),
                  p.end())
            << c.name;
      else
        EXPECT_EQ(p, before) << c.name;
      auto fields = exif::read_exif_fields(std::span<const uint8_t>(p).subspan(6));
      ASSERT_TRUE(fields) << c.name;
      // Replacing or dropping the thumbnail must leave the main directory readable and its
      // orientation as it was.
      EXPECT_EQ(fields->reader.unsigned_value(*fields->tiff_field(274)), 6u) << c.name;
      if (c.outcome == ThumbnailOutcome::replaced) EXPECT_EQ(thumbnail_of(p), c.made) << c.name;
      else EXPECT_FALSE(thumbnail_of(p)) << c.name;
      // The new thumbnail goes at the very end, behind the bytes that used to follow the old one.
      // With 16 such bytes and a thumbnail of 300, they are expected from 316 to 300 bytes before
      // the end.
      if (c.trailing > 0) EXPECT_EQ(Bytes(p.end() - long(c.made.size()) - long(c.trailing), p.end() - long(c.made.size())),
                                    Bytes(c.trailing, 0x77)) << c.name;
    }
}

TEST(ExportExif, ThumbnailIsTheUsualSize) {
  // The longer side becomes 160 and the other keeps the proportion: 4000 * 160 / 6000 = 106.7,
  // rounded to 107. A picture already smaller than that is not enlarged.
  for (auto [w, h, tw, th] : {std::array<uint32_t, 4>{6000, 4000, 160, 107}, {400, 600, 107, 160}, {90, 60, 90, 60}}) {
    codecs::Image picture{.width = w, .height = h, .channels = 3, .bit_depth = 16};
    // Six bytes per pixel: three channels of two bytes, so the thumbnail also has to come down
    // from 16 bits.
    picture.pixels.assign(size_t(w) * h * 6, 0x80);
    auto back = codecs::decode_jpeg(exif_thumbnail_jpeg(picture));
    ASSERT_TRUE(back) << w;
    EXPECT_EQ(back->width, tw);
    EXPECT_EQ(back->height, th);
  }
}

TEST(ExportXmp, OrientationLeavesTheCarriedPacket) {
  const auto with = xmp_orientation_segment(6);
  const std::vector<uint8_t> payload(with.payload.begin(), with.payload.end());
  const auto out = xmp_without_orientation(payload);
  const std::string text(out.begin(), out.end());
  EXPECT_EQ(text.find("Orientation"), std::string::npos) << text;
  // The rating shares the packet with the orientation, so its survival shows that just the one
  // property was removed.
  EXPECT_NE(text.find("xmp:Rating=\"3\""), std::string::npos) << text;
  // The identifier and its NUL must still lead the payload, or it would no longer be recognised as
  // XMP.
  EXPECT_EQ(text.rfind(std::string("http://ns.adobe.com/xap/1.0/", 28) + '\0', 0), 0u);
  // Without the property, or unreadable: unchanged.
  const auto plain = xmp_segment();
  const std::vector<uint8_t> kept(plain.payload.begin(), plain.payload.end());
  EXPECT_EQ(xmp_without_orientation(kept), kept);
  std::vector<uint8_t> broken = payload;
  // Losing the last 20 bytes leaves the packet without its proper end, so it cannot be parsed.
  broken.resize(broken.size() - 20);
  EXPECT_EQ(xmp_without_orientation(broken), broken);
}

TEST(ExportIcc, SplitsLargeProfilesIntoNumberedPieces) {
  JpegMarkerSegments jpeg;
  jpeg.segments.push_back({0xE0, {1, 2}});
  // An ICC piece from before, which the new profile must replace and not join.
  jpeg.segments.push_back({0xE2, {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, 1, 1, 9}});
  // A piece carries at most 65533 - 14 = 65519 profile bytes, so this size needs two full pieces
  // and a third with 10 bytes.
  const Bytes big(65519 * 2 + 10, 5);
  set_jpeg_icc(jpeg, std::span<const uint8_t>(big), 1);
  // The APP0 segment and three new pieces; the old piece is gone.
  ASSERT_EQ(jpeg.segments.size(), 4u);
  // Bytes 12 and 13 follow the signature and hold the piece number and the total.
  EXPECT_EQ(jpeg.segments[1].content[12], 1);
  EXPECT_EQ(jpeg.segments[3].content[12], 3);
  EXPECT_EQ(jpeg.segments[3].content[13], 3);
  EXPECT_EQ(jpeg.segments[3].content.size(), 14u + 10);
  auto joined = jpeg_icc_profile(jpeg);
  ASSERT_TRUE(joined);
  EXPECT_EQ(*joined, big);
  set_jpeg_icc(jpeg, std::nullopt, 1);
  // Passing no profile removes the pieces and leaves APP0 alone.
  EXPECT_EQ(jpeg.segments.size(), 1u);
}

}  // namespace
}  // namespace tarvilo::testing
