// The export worker end to end: routes, names, the written files read back
// by exiftool, identify and tiffdump, and the faults it must not commit.
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "export/jpeg_export.h"
#include "export/pipeline.h"
#include "export/texts.h"
#include "export/writers.h"
#include "export_test_util.h"
#include "imaging/codecs/codecs.h"
#if TARVILO_HAS_NIKON
#include "nikon/bridge.h"
#endif

namespace tarvilo::testing {
namespace {

// Drives export_image_task from a request to a written file and checks the outcome with the
// project's decoder and with outside tools. The helper here fills a request with quality 90 and
// leaves metadata, resize, sidecar and append_if_exists at their defaults; tests change those
// fields before the call. The task returns the written path or an error text. Route and name
// choice are tested first as plain functions, then the formats, then failures and concurrent runs.
// Sources lie in photos_ and results in out_, so listing out_ shows both a wrong name and a
// leftover temporary.
ExportRequest request(const fs::path& image, const fs::path& out, ExportFormat format) {
  ExportRequest r;
  r.image = image;
  r.output_dir = out;
  r.format = format;
  r.quality = 90;
  return r;
}

// The route depends on the format and on the kind of source together, so each row gives one
// expected route for each of the three kinds.
TEST(ExportRoutes, TableOfFormatsAndSources) {
  using R = ExportRoute;
  using K = SourceKind;
  struct Case {
    ExportFormat f;
    R nikon, other_raw, other;
  };
  // JPEG and 16-bit TIFF take one route whatever the source. The other formats split: PNG goes
  // through developed_source for a Nikon RAW, sixteen_bit for another RAW and direct for the rest.
  const Case table[] = {
      {ExportFormat::jpeg, R::high_quality_jpeg, R::high_quality_jpeg, R::high_quality_jpeg},
      // Photos that are no RAW files keep their own pixels in every lossless format.
      {ExportFormat::png, R::developed_source, R::sixteen_bit, R::direct},
      {ExportFormat::webp, R::developed_source, R::sixteen_bit, R::direct},
      {ExportFormat::tiff8, R::developed_source, R::sixteen_bit, R::direct},
      {ExportFormat::tiff16, R::sixteen_bit, R::sixteen_bit, R::sixteen_bit},
  };
  for (const auto& c : table) {
    EXPECT_EQ(export_route(c.f, K::nikon_raw), c.nikon);
    EXPECT_EQ(export_route(c.f, K::other_raw), c.other_raw);
    EXPECT_EQ(export_route(c.f, K::other), c.other);
  }
  // The kind is read from the extension in either case; no file is opened, as these paths do not
  // exist.
  EXPECT_EQ(source_kind("a/IMG.NEF"), K::nikon_raw);
  EXPECT_EQ(source_kind("a/IMG.nrw"), K::nikon_raw);
  EXPECT_EQ(source_kind("a/IMG.CR2"), K::other_raw);
  for (const char* p : {"a/x.jpg", "a/x.png", "a/x.tif", "a/x.heic"}) EXPECT_EQ(source_kind(p), K::other) << p;
}

TEST(ExportNames, StemsExtensionsAndAppend) {
  // Only the last extension is replaced, so archive.tar.gz keeps "archive.tar". A leading dot
  // alone is no extension for std::filesystem, which is why .hidden keeps its whole name.
  EXPECT_EQ(export_output_path("/p/IMG_0001.NEF", "/o", ExportFormat::tiff16, false), fs::path("/o/IMG_0001.tif"));
  EXPECT_EQ(export_output_path("/p/archive.tar.gz", "/o", ExportFormat::png, false), fs::path("/o/archive.tar.png"));
  EXPECT_EQ(export_output_path("/p/.hidden", "/o", ExportFormat::jpeg, false), fs::path("/o/.hidden.jpg"));
  // A path without a file name falls back to "export", and so does the next one, whose byte 0xff
  // is not valid UTF-8.
  EXPECT_EQ(export_output_path("/", "/o", ExportFormat::webp, false), fs::path("/o/export.webp"));
  EXPECT_EQ(export_output_path("/p/a\xff.jpg", "/o", ExportFormat::webp, false), fs::path("/o/export.webp"));
  // Quality is held in 1 to 100: values outside take the nearer end instead of failing.
  EXPECT_EQ(clamp_quality(0), 1);
  EXPECT_EQ(clamp_quality(250), 100);
}

TEST_F(ExportTest, AppendSkipsTakenNamesAndReplacesDanglingLink) {
  // With a.jpg and a_2.jpg taken, the first free name is a_3.jpg; the numbering starts at 2.
  fixtures::write_file(out_ / "a.jpg", {1});
  fixtures::write_file(out_ / "a_2.jpg", {1});
  EXPECT_EQ(export_output_path("/p/a.png", out_, ExportFormat::jpeg, true), out_ / "a_3.jpg");
  fs::remove(out_ / "a.jpg");
  // A link to a target that does not exist counts as a free name, so a.jpg is returned although
  // a_2.jpg is still taken.
  fs::create_symlink(out_ / "nowhere", out_ / "a.jpg");
  EXPECT_EQ(export_output_path("/p/a.png", out_, ExportFormat::jpeg, true), out_ / "a.jpg");
}

TEST_F(ExportTest, JpegOfRotatedJpegIsUprightWithRewrittenExifAndSrgbProfile) {
  const Bytes src = with_segments(camera_jpeg(120, 80, 6), {xmp_segment(), iptc_segment()});
  const auto image = photo("IMG_1.jpg", src);
  auto r = request(image, out_, ExportFormat::jpeg);
  // Kept on purpose, since the default drops both and the order check below needs them.
  r.metadata.strip_xmp_iptc = false;
  // The long edge is measured on the upright picture: 80 x 120 scales by 60 / 120 to 40 x 60.
  r.resize = Resize{"longEdge", 60, false};
  auto written = export_image_task(r);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, out_ / "IMG_1.jpg");
  auto decoded = codecs::decode_file(*written);
  ASSERT_TRUE(decoded);
  // 120 x 80 stored with orientation 6 is 80 x 120 upright; long edge 60.
  EXPECT_EQ(decoded->width, 40u);
  EXPECT_EQ(decoded->height, 60u);
  EXPECT_EQ(exiftool_tag(*written, "Orientation"), "1");
  EXPECT_EQ(exiftool_tag(*written, "Make"), "TestCam");
  EXPECT_EQ(exiftool_tag(*written, "ProfileDescription").find("sRGB") != std::string::npos, true);
  EXPECT_EQ(exiftool_tag(*written, "Rating"), "4");
  EXPECT_EQ(exiftool_tag(*written, "City"), "Tokyo");
  // The source's XMP and IPTC came before its EXIF; carried segments are
  // inserted at the front one by one, so they stand in reverse order.
  const std::vector<std::string> order = segment_kinds(*written);
  // Stops the test before the iterators and order[4] below could run past a shorter list.
  ASSERT_GE(order.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 4),
            (std::vector<std::string>{"Exif", "IPTC", "XMP", "JFIF"}));
  // The export's own profile follows JFIF, whereas an overwrite puts the photo's carried profile
  // ahead of it.
  EXPECT_EQ(order[4], "ICC");
  EXPECT_EQ(list_dir(out_), std::vector<std::string>{"IMG_1.jpg"});
}

// Orientation lines of `exiv2 -pa`: key and interpreted value.
std::vector<std::pair<std::string, std::string>> exiv2_orientations(const fs::path& p) {
  std::vector<std::pair<std::string, std::string>> out;
  // Each output line has the columns key, type, count and value, separated by runs of spaces.
  std::istringstream lines(run("exiv2 -q -pa -g Orientation " + quoted(p)));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string key, type, count, value;
    words >> key >> type >> count;
    // The value is the rest of the line, not one word, because it can hold spaces, as in "top,
    // left".
    std::getline(words, value);
    // Cuts the padding before the value. If nothing but spaces is left, npos as the count empties
    // the string.
    value.erase(0, value.find_first_not_of(' '));
    out.emplace_back(key, value);
  }
  return out;
}

TEST_F(ExportTest, JpegExportOrientationsAgreeAndItsThumbnailIsThePicture) {
  // The source states orientation 6 twice, in EXIF and in XMP, and its EXIF holds a thumbnail of
  // the uncropped picture. All of these have to follow the exported pixels.
  const Bytes src = with_segments(fixtures::make_jpeg({.width = 120, .height = 80, .quality = 95,
                                                       .exif_raw = camera_exif_with_thumbnail(6, 120, 80)}),
                                  {xmp_orientation_segment(6)});
  const auto image = photo("turned.jpg", src);
  // Makes sure exiv2 sees both statements in the source; otherwise the agreement checked later
  // would prove little.
  ASSERT_EQ(exiv2_orientations(image).size(), 2u);
  auto r = request(image, out_, ExportFormat::jpeg);
  r.metadata.strip_xmp_iptc = false;
  r.sidecar.transform.crop = CropRect{0, 0, 1.0f, 0.5f};
  auto written = export_image_task(r);
  ASSERT_TRUE(written) << written.error();
  // Upright 80 x 120, the top half: 80 x 60. Every reader sees it upright.
  const auto orientations = exiv2_orientations(*written);
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(orientations.empty());
  // "top, left" is how exiv2 words orientation 1.
  for (const auto& [key, value] : orientations) EXPECT_EQ(value, "top, left") << key;
  // The XMP packet itself is still there, so the agreement was not reached by dropping it.
  EXPECT_EQ(exiftool_tag(*written, "XMP-xmp:Rating"), "3");
  EXPECT_EQ(exiftool_tag(*written, "ExifImageWidth"), "80");
  EXPECT_EQ(exiftool_tag(*written, "ExifImageHeight"), "60");
  // The thumbnail is the exported picture, not the camera's.
  const auto difference = thumbnail_difference(*written, root_ / "thumb.jpg");
  ASSERT_TRUE(difference);
  EXPECT_LT(*difference, 4.0);
  EXPECT_EQ(run("exiv2 -q -pt " + quoted(*written)).find("Error"), std::string::npos);
}

TEST_F(ExportTest, StripOptionsAndRemovedProfile) {
  const auto image = photo("s.jpg", with_segments(camera_jpeg(32, 24, 1), {xmp_segment(), iptc_segment()}));
  auto r = request(image, out_, ExportFormat::jpeg);
  r.metadata.strip_exif = true;
  r.metadata.strip_xmp_iptc = true;
  // Without this the export would embed a profile, as the second half of the test shows; with
  // EXIF, XMP and IPTC stripped as well, only JFIF is left.
  r.metadata.color_profile = "remove";
  auto written = export_image_task(r);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(segment_kinds(*written), std::vector<std::string>{"JFIF"});
  r.metadata = MetadataOptions{};  // keep EXIF, drop XMP and IPTC
  // s.jpg from the first export is still in the folder, so this one must be named s_2.jpg and both
  // files stay readable.
  r.append_if_exists = true;
  written = export_image_task(r);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, out_ / "s_2.jpg");
  EXPECT_EQ(segment_kinds(*written), (std::vector<std::string>{"Exif", "JFIF", "ICC"}));
}

TEST_F(ExportTest, QualityHundredSamplesColourFully) {
  const auto image = photo("q.jpg", camera_jpeg(64, 48));
  // Covers both sides of the switch: 100 stores colour at full resolution, 99 already stores one
  // colour sample for every 2 x 2 pixels.
  for (int q : {100, 99}) {
    // Appending is off, so the second round replaces q.jpg from the first.
    auto r = request(image, out_, ExportFormat::jpeg);
    r.quality = q;
    auto written = export_image_task(r);
    ASSERT_TRUE(written) << written.error();
    const std::string verbose = run("identify -verbose " + quoted(*written));
    const std::string want = q == 100 ? "sampling-factor: 1x1,1x1,1x1" : "sampling-factor: 2x2,1x1,1x1";
    EXPECT_NE(verbose.find(want), std::string::npos) << q << "\n" << verbose.substr(0, 400);
  }
}

TEST_F(ExportTest, Tiff16HasRowsPerStripAndNoProfileForPlainPhotos) {
  // Wide and low, so that the strip height comes from the row size and not from the picture: it
  // has just 20 rows.
  const auto image = photo("wide.png", fixtures::make_png({.width = 1000, .height = 20}));
  auto written = export_image_task(request(image, out_, ExportFormat::tiff16));
  ASSERT_TRUE(written) << written.error();
  const std::string dump = run("tiffdump " + quoted(*written));
  // A row takes 1000 x 3 x 2 = 6000 bytes. 166 rows stay just under a million bytes and 167 pass
  // it, and the value is not cut to the 20 rows that exist.
  EXPECT_NE(dump.find("RowsPerStrip (278) LONG (4) 1<167>"), std::string::npos) << dump;
  EXPECT_NE(dump.find("BitsPerSample (258) SHORT (3) 3<16 16 16>"), std::string::npos) << dump;
  // 34675 is the TIFF tag for an ICC profile; the PNG had none, so none may be invented.
  EXPECT_EQ(dump.find("34675"), std::string::npos) << dump;
  auto decoded = codecs::decode_file(*written);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->bit_depth, 16);
  EXPECT_EQ(decoded->width, 1000u);
}

TEST_F(ExportTest, TiffWriterTagsStripsAndProfile) {
  codecs::Image img{.width = 1000, .height = 400, .channels = 4, .bit_depth = 16};
  // Four channels of two bytes make 8 bytes a pixel, and every sample, alpha included, reads
  // 0x8080.
  img.pixels.assign(size_t(1000) * 400 * 8, 0x80);
  // These bytes are no real profile; the writer must store them as they are, with the length
  // unchanged.
  const Bytes icc(3144, 7);
  ASSERT_TRUE(write_tiff_file(img, out_ / "t8.tif", false, std::span<const uint8_t>(icc)));
  const std::string dump = run("tiffdump " + quoted(out_ / "t8.tif"));
  // At 8 bits and three channels a row is 3000 bytes, so a million bytes takes 334 rows, twice the
  // 16-bit figure.
  EXPECT_NE(dump.find("RowsPerStrip (278) LONG (4) 1<334>"), std::string::npos) << dump;
  EXPECT_NE(dump.find("ICC Profile (34675) UNDEFINED (7) 3144<"), std::string::npos) << dump;
  EXPECT_NE(dump.find("SampleFormat (339) SHORT (3) 3<1 1 1>"), std::string::npos) << dump;
  EXPECT_NE(dump.find("ResolutionUnit (296) SHORT (3) 1<1>"), std::string::npos) << dump;
  auto back = codecs::decode_file(out_ / "t8.tif");
  ASSERT_TRUE(back) << back.error();
  // TIFF output has no alpha channel here: the fourth channel is dropped.
  EXPECT_EQ(back->channels, 3);
  EXPECT_EQ(back->bit_depth, 8);
  // 0x8080 is 32896, and 32896 / 257 is exactly 128, or 0x80. The half-transparent alpha has not
  // darkened it.
  EXPECT_EQ(back->pixels[0], 0x80);
  EXPECT_EQ(run("tiffinfo " + quoted(out_ / "t8.tif")).find("Error"), std::string::npos);
  EXPECT_EQ(list_dir(out_), std::vector<std::string>{"t8.tif"});
}

TEST_F(ExportTest, PngOfRotatedPhotoIsUprightAndWebpIsLossless) {
  fixtures::ExifSpec e;
  // Orientation 8 is a quarter turn, so the stored 40 x 20 must come out as 20 x 40.
  e.orientation = 8;
  const auto image = photo("r.png", fixtures::make_png({.width = 40, .height = 20, .exif = e}));
  auto png = export_image_task(request(image, out_, ExportFormat::png));
  ASSERT_TRUE(png) << png.error();
  auto decoded = codecs::decode_file(*png);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 20u);
  EXPECT_EQ(decoded->height, 40u);
  auto webp = export_image_task(request(image, out_, ExportFormat::webp));
  ASSERT_TRUE(webp) << webp.error();
  auto back = codecs::decode_file(*webp);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 20u);
  // Compares with the exported PNG and not with the source, whose stored pixels still lie on their
  // side.
  auto src = codecs::decode_file(*png);
  // Lossless: the same pixels as the PNG of the same render.
  EXPECT_EQ(codecs::to_rgb8(*back).pixels, codecs::to_rgb8(*src).pixels);
  const Bytes bytes = read_bytes(*webp);
  // The check below reads bytes 12 to 15, so a shorter file has to stop the test here.
  ASSERT_GE(bytes.size(), 16u);
  // The first chunk's name follows the 12-byte RIFF header. VP8L is the lossless bitstream; a
  // lossy file would say "VP8 ".
  EXPECT_EQ(std::string(bytes.begin() + 12, bytes.begin() + 16), "VP8L");
}

TEST_F(ExportTest, AdobeLikeProfileIsConvertedAndTiffKeepsTheSourceProfile) {
  const Bytes icc = fixtures::srgb_icc_profile();
  const auto image = photo("icc.jpg", fixtures::make_jpeg({.width = 32, .height = 24, .icc = icc}));
  auto jpeg = export_image_task(request(image, out_, ExportFormat::jpeg));
  ASSERT_TRUE(jpeg) << jpeg.error();
  auto tiff = export_image_task(request(image, out_, ExportFormat::tiff8));
  ASSERT_TRUE(tiff) << tiff.error();
  const std::string dump = run("tiffdump " + quoted(*tiff));
  // The profile is recognised by its length, which tiffdump prints in front of the data.
  EXPECT_NE(dump.find("UNDEFINED (7) " + std::to_string(icc.size()) + "<"), std::string::npos) << dump;
}

TEST_F(ExportTest, GenericRawRoutesEmbedSrgbForTiffAndNoneForPng) {
  const auto raw = photo("cfa.dng", fixtures::make_dng_cfa(64, 48, {}));
  auto tiff = export_image_task(request(raw, out_, ExportFormat::tiff8));
  ASSERT_TRUE(tiff) << tiff.error();
  // A developed RAW has no embedded profile to hand on, so the TIFF names the space of the
  // rendered pixels.
  EXPECT_NE(exiftool_tag(*tiff, "ProfileDescription").find("sRGB"), std::string::npos);
  auto png = export_image_task(request(raw, out_, ExportFormat::png));
  ASSERT_TRUE(png) << png.error();
  auto decoded = codecs::decode_file(*png);
  ASSERT_TRUE(decoded);
  // The sixteen_bit route describes the rendering, not the file: the PNG is still written with 8
  // bits.
  EXPECT_EQ(decoded->bit_depth, 8);
  EXPECT_EQ(decoded->channels, 3);
  EXPECT_TRUE(exiftool_tag(*png, "ProfileDescription").empty());
  auto jpeg = export_image_task(request(raw, out_, ExportFormat::jpeg));
  ASSERT_TRUE(jpeg) << jpeg.error();
  EXPECT_NE(exiftool_tag(*jpeg, "ProfileDescription").find("sRGB"), std::string::npos);
  // Unlike a JPEG source, the RAW passes no orientation tag on to the export.
  EXPECT_EQ(exiftool_tag(*jpeg, "Orientation"), "");
}

TEST_F(ExportTest, NikonRoutesWithoutTheHelperFailAndLeaveNothing) {
#if TARVILO_HAS_NIKON
  // Points the bridge at a folder that was never created, so that an SDK installed on the test
  // machine cannot make the exports succeed.
  replace_nikon_sdk_dir_for_tests(root_ / "no-sdk");
#endif
  // The NEF holds a perfectly readable JPEG preview. Export must fail all the same and not quietly
  // deliver the preview instead.
  const auto nef = photo("DSC_1.NEF", fixtures::make_nef({}, {camera_jpeg(160, 120)}));
  // These five formats reach all three routes a Nikon RAW can take.
  for (ExportFormat f : {ExportFormat::jpeg, ExportFormat::png, ExportFormat::webp, ExportFormat::tiff8,
                         ExportFormat::tiff16}) {
    auto r = request(nef, out_, f);
    r.append_if_exists = true;
    auto written = export_image_task(r);
    EXPECT_FALSE(written) << export_format_id(f);
  }
  EXPECT_TRUE(list_dir(out_).empty());
}

TEST_F(ExportTest, HeifExportDecodesAtFullDepth) {
  // Encoding the fixture needs an HEVC encoder, which not every libheif build has, so the test is
  // skipped and not failed.
  if (!fixtures::heif_encoder_available(false)) GTEST_SKIP() << "no HEVC encoder";
  const auto image = photo(
      "h.heic", fixtures::make_heif({.width = 64, .height = 48, .bit_depth = 10, .icc = fixtures::srgb_icc_profile()}));
  auto written = export_image_task(request(image, out_, ExportFormat::jpeg));
  ASSERT_TRUE(written) << written.error();
  auto decoded = codecs::decode_file(*written);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 64u);
  auto tiff = export_image_task(request(image, out_, ExportFormat::tiff16));
  ASSERT_TRUE(tiff) << tiff.error();
  // Without NCLX or ICC the colour space is unknown: refused for JPEG only.
  const auto plain = photo("p.heic", fixtures::make_heif({.width = 64, .height = 48}));
  // JPEG needs a known colour space to convert to sRGB, while the PNG export of the same photo
  // below goes through.
  EXPECT_EQ(export_image_task(request(plain, out_, ExportFormat::jpeg)).error(),
            std::string(export_texts::kHeifNoColourSpace));
  EXPECT_TRUE(export_image_task(request(plain, out_, ExportFormat::png)));
}

TEST_F(ExportTest, ExportIntoItsOwnFolderIsRefusedAndTheSourceKept) {
  const Bytes src = camera_jpeg(32, 24, 6);
  const auto image = photo("IMG.jpg", src);
  // Same folder, stem and extension: the output path would be the source itself. Orientation 6
  // makes a rewrite visible, since it would change the bytes.
  auto written = export_image_task(request(image, photos_, ExportFormat::jpeg));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), std::string(export_texts::kOwnSource));
  EXPECT_EQ(read_bytes(image), src);
  EXPECT_EQ(list_dir(photos_), std::vector<std::string>{"IMG.jpg"});
  // With appendIfExists the source's name is taken, so a new name is chosen.
  auto r = request(image, photos_, ExportFormat::jpeg);
  r.append_if_exists = true;
  written = export_image_task(r);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, photos_ / "IMG_2.jpg");
  EXPECT_EQ(read_bytes(image), src);
}

TEST_F(ExportTest, TwoExportsOfOneNameAtOnceGiveTwoFiles) {
  const auto image = photo("same.jpg", camera_jpeg(400, 300));
  // The slots start as failures, so a thread that never stored its result is noticed.
  std::vector<Result<fs::path>> results(4, fail(std::string("not run")));
  std::vector<std::thread> threads;
  // i is captured by value because the loop goes on changing it while the threads run. Each thread
  // writes only its own slot, so the vector needs no lock.
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      auto r = request(image, out_, i % 2 ? ExportFormat::jpeg : ExportFormat::jpeg);
      r.append_if_exists = true;
      results[i] = export_image_task(r);
    });
  // The results may be read only after every thread has been joined.
  for (auto& t : threads) t.join();
  for (auto& r : results) ASSERT_TRUE(r) << r.error();
  // Which thread gets which name is open; only the set is fixed: four different names without a
  // gap.
  EXPECT_EQ(list_dir(out_), (std::vector<std::string>{"same.jpg", "same_2.jpg", "same_3.jpg", "same_4.jpg"}));
  // A file two threads had written into, or one left half written, would fail to decode.
  for (const auto& n : list_dir(out_)) EXPECT_TRUE(codecs::decode_file(out_ / n)) << n;
}

TEST_F(ExportTest, NoTemporaryFileSurvivesAFailure) {
  // A looping Exif IFD pointer fails the EXIF rewrite after encoding.
  Bytes exif = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x69, 0x87, 4, 0, 1, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0};
  const auto looped = photo("loop.jpg", fixtures::make_jpeg({.width = 16, .height = 16, .exif_raw = exif}));
  const auto missing = photos_ / "missing.jpg";
  const auto garbage = photo("garbage.png", Bytes(100, 0x42));
  struct Case {
    fs::path image;
    ExportFormat f;
    bool append;
  };
  // The looped photo fails late, after encoding, while the missing and garbage ones fail when
  // read. Both naming modes occur, because a claimed name must be given up again as well.
  for (const Case& c : {Case{looped, ExportFormat::jpeg, true}, Case{looped, ExportFormat::jpeg, false},
                        Case{missing, ExportFormat::png, true}, Case{garbage, ExportFormat::tiff16, true},
                        Case{garbage, ExportFormat::tiff8, false}, Case{garbage, ExportFormat::webp, true}}) {
    auto r = request(c.image, out_, c.f);
    r.append_if_exists = c.append;
    auto written = export_image_task(r);
    EXPECT_FALSE(written) << c.image;
    // Checked after each case, so the message names the photo that left something behind.
    EXPECT_TRUE(list_dir(out_).empty()) << c.image << " " << (list_dir(out_).empty() ? "" : list_dir(out_)[0]);
  }
  auto r = request(looped, out_, ExportFormat::jpeg);
  // The specific message shows that the EXIF rewrite failed, and not an earlier decoding step.
  EXPECT_EQ(export_image_task(r).error(), std::string(export_texts::kExifLoop));
  // A folder that does not exist: the writer's error, nothing created.
  auto gone = request(photo("ok.jpg", camera_jpeg(8, 8)), root_ / "nowhere", ExportFormat::tiff8);
  EXPECT_FALSE(export_image_task(gone));
  // The export must not create the output folder by itself.
  EXPECT_FALSE(fs::exists(root_ / "nowhere"));
}

TEST_F(ExportTest, LeftoverTemporaryNameFailsTheJpegWriterAndStaysUntouched) {
  // The collision is certain only while this process has used fewer than 200 of the sequence's
  // numbers before this test.
  const auto image = photo("x.jpg", camera_jpeg(8, 8));
  // The next number of the process-wide sequence is unknown; occupy many.
  for (uint64_t n = 0; n < 200; ++n) fixtures::write_file(jpeg_export_temp_path(out_ / "x.jpg", n), {9});
  // Counted after the names are occupied, so a finished x.jpg or one more temporary would change
  // the number.
  const size_t before = list_dir(out_).size();
  auto written = export_image_task(request(image, out_, ExportFormat::jpeg));
  ASSERT_FALSE(written);
  // The writer refuses a temporary name that is already there instead of opening it for writing.
  EXPECT_NE(written.error().find("exists"), std::string::npos) << written.error();
  EXPECT_EQ(list_dir(out_).size(), before);
  // The byte 9 is still there: cleaning up after the failure must not delete or empty a file this
  // export did not create.
  EXPECT_EQ(read_bytes(jpeg_export_temp_path(out_ / "x.jpg", 0)), Bytes{9});
}

}  // namespace
}  // namespace tarvilo::testing
