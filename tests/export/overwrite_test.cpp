// Overwrite in place: formats, carried metadata, orientation, and the
// photo kept byte for byte whenever anything fails.
#include <gtest/gtest.h>

#include <cstring>

#include "export/overwrite.h"
#include "export/texts.h"
#include "export_test_util.h"
#include "imaging/codecs/codecs.h"

namespace tarvilo::testing {
namespace {

namespace T = export_texts;

// Builds small photos with the fixtures, runs overwrite_image_task on them in place, and reads the
// same path back with codecs::decode_file and exiftool. The helper here makes a Sidecar whose crop
// starts at the top left corner and is given as fractions of the upright picture, so 0.5 by 1.0 is
// the left half. Tests that write photos end by listing photos_ or comparing bytes, because an
// overwrite may leave neither a second file nor, after a failure, a changed photo. The last test
// skips the disk and hands segment lists straight to merge_jpeg_metadata, the step that decides
// what a JPEG keeps.
Sidecar cropped(float w, float h) {
  Sidecar s;
  s.transform.crop = CropRect{0, 0, w, h};
  return s;
}

// The format comes from the name alone, in either letter case; none of these paths exists on disk.
// A refusal is a text in error().
TEST(OverwriteFormat, RefusalsByExtension) {
  EXPECT_EQ(overwrite_format("a/IMG_1.JPG"), ExportFormat::jpeg);
  EXPECT_EQ(overwrite_format("a/x.jpeg"), ExportFormat::jpeg);
  EXPECT_EQ(overwrite_format("a/x.PNG"), ExportFormat::png);
  EXPECT_EQ(overwrite_format("a/x.webp"), ExportFormat::webp);
  EXPECT_EQ(overwrite_format("a/photo.NEF").error(), T::kOverwriteRaw);
  // The extension is appended to the message without its dot, so a name that has none gives the
  // bare message.
  EXPECT_EQ(overwrite_format("a/photo.tif").error(), std::string(T::kUnsupportedFormat) + "tif");
  EXPECT_EQ(overwrite_format("a/photo").error(), std::string(T::kUnsupportedFormat));
}

TEST_F(ExportTest, OverwriteOfRotatedJpegKeepsExifAndIccWithOrientationOne) {
  const Bytes icc = fixtures::srgb_icc_profile();
  fixtures::ExifSpec e;
  e.orientation = 6;
  e.make = "TestCam";
  const Bytes src = with_segments(fixtures::make_jpeg({.width = 120, .height = 80, .exif = e, .icc = icc}),
                                  {xmp_segment(), iptc_segment()});
  const auto image = photo("IMG_0001.JPG", src);
  ASSERT_TRUE(overwrite_image_task(image, cropped(0.5f, 1.0f)));
  auto decoded = codecs::decode_file(image);
  ASSERT_TRUE(decoded);
  // Upright 80 x 120, then the left half.
  EXPECT_EQ(decoded->width, 40u);
  EXPECT_EQ(decoded->height, 120u);
  // The stored pixels are already turned upright, so the tag has to become 1. If the old 6 were
  // carried over, viewers would turn the picture a second time.
  EXPECT_EQ(exiftool_tag(image, "Orientation"), "1");
  EXPECT_EQ(exiftool_tag(image, "Make"), "TestCam");
  EXPECT_EQ(exiftool_tag(image, "ICC_Profile:ProfileDescription").empty(), false);
  // The rating came in with the XMP segment, which an overwrite drops by default together with
  // IPTC.
  EXPECT_EQ(exiftool_tag(image, "Rating"), "");
  // The kinds are listed in file order: the carried EXIF and profile stand ahead of the encoder's
  // own JFIF segment.
  EXPECT_EQ(segment_kinds(image), (std::vector<std::string>{"Exif", "ICC", "JFIF"}));
  // A temporary file left beside the photo would show up here as a second name.
  EXPECT_EQ(list_dir(photos_), std::vector<std::string>{"IMG_0001.JPG"});
}

TEST_F(ExportTest, OverwriteOfPngAndWebpCarriesNothing) {
  const auto png = photo("p.png", fixtures::make_png({.width = 40, .height = 20}));
  ASSERT_TRUE(overwrite_image_task(png, cropped(0.5f, 0.5f)));
  auto decoded = codecs::decode_file(png);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 20u);
  const auto webp = photo("w.webp", fixtures::make_webp({.width = 40, .height = 20}));
  // The other axis this time: the full width and half of 20 rows, hence 10 rows below.
  ASSERT_TRUE(overwrite_image_task(webp, cropped(1.0f, 0.5f)));
  decoded = codecs::decode_file(webp);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->height, 10u);
  EXPECT_EQ(list_dir(photos_), (std::vector<std::string>{"p.png", "w.webp"}));
}

// What the overwrite stores: the profile the photo had, over pixels it
// describes. Lossless photos keep their pixels exactly, cropped.
TEST_F(ExportTest, OverwriteKeepsTheProfileOverPixelsItDescribes) {
  const Bytes p3 = fixtures::display_p3_icc_profile();
  const Bytes grey = fixtures::grey_icc_profile();
  // Shared by the case that needs real resampling; its pixels have no counterpart in the original,
  // so the loop checks only its profile and channel count.
  Sidecar turned = cropped(0.5f, 1.0f);
  turned.transform.rotation = 3;  // a free rotation renders grey as RGBA
  struct Case {
    std::string name;
    Bytes bytes;
    Sidecar record;
    std::string description;  // ICC_Profile:ProfileDescription after
    std::string space;        // ICC_Profile:ColorSpaceData after
    int channels;
  };
  // A profile is kept only while it fits the stored channels. The turned grey PNG becomes
  // four-channel and gets sRGB; the grey WebP comes back with three channels and is expected to
  // hold no profile at all.
  const std::vector<Case> cases = {
      {"p3.png", fixtures::make_png({.width = 40, .height = 20, .icc = p3}), cropped(0.5f, 1.0f), "Test Display P3", "RGB", 3},
      {"p3.webp", fixtures::make_webp({.width = 40, .height = 20, .lossless = true, .icc = p3}), cropped(0.5f, 1.0f),
       "Test Display P3", "RGB", 3},
      {"g.png", fixtures::make_png({.width = 40, .height = 20, .channels = 1, .icc = grey}), cropped(0.5f, 1.0f),
       "Test Gray", "GRAY", 1},
      // Grey pixels that became RGB no longer fit a grey profile: converted.
      {"gt.png", fixtures::make_png({.width = 40, .height = 20, .channels = 1, .icc = grey}), turned, "sRGB", "RGB", 4},
      {"gt.webp", fixtures::make_webp({.width = 40, .height = 20, .lossless = true, .icc = grey}), cropped(0.5f, 1.0f),
       "", "", 3},
  };
  for (const Case& c : cases) {
    const auto image = photo(c.name, c.bytes);
    // The original must be decoded first, since the overwrite replaces the file at this very path.
    auto before = codecs::decode_file(image);
    ASSERT_TRUE(before) << c.name;
    ASSERT_TRUE(overwrite_image_task(image, c.record)) << c.name;
    const std::string description = exiftool_tag(image, "ICC_Profile:ProfileDescription");
    // An empty expected text is found in every string, so the case without a profile needs the
    // exact comparison that follows.
    EXPECT_NE(description.find(c.description), std::string::npos) << c.name << ": " << description;
    if (c.description.empty()) EXPECT_EQ(description, "") << c.name;
    // ICC colour space signatures are four characters padded with spaces ("RGB "), so the padding
    // is cut before comparing.
    std::string space = exiftool_tag(image, "ICC_Profile:ColorSpaceData");
    while (!space.empty() && space.back() == ' ') space.pop_back();
    EXPECT_EQ(space, c.space) << c.name;
    auto after = codecs::decode_file(image);
    ASSERT_TRUE(after) << c.name;
    EXPECT_EQ(after->channels, c.channels) << c.name;
    // Rows can be compared only when the picture was not turned and both decodes have the same
    // number of channels.
    if (c.record.transform.rotation == 0 && after->channels == before->channels) {
      // The left half, sample for sample.
      ASSERT_EQ(after->width, before->width / 2) << c.name;
      // Each side is indexed with its own row length. The crop starts at x = 0, so the first
      // after->row_bytes() bytes of an original row are its left half: 20 of 40 pixels.
      for (uint32_t y = 0; y < after->height; ++y)
        EXPECT_EQ(0, std::memcmp(&after->pixels[size_t(y) * after->row_bytes()], &before->pixels[size_t(y) * before->row_bytes()],
                                 after->row_bytes()))
            << c.name << " row " << y;
    }
  }
  EXPECT_EQ(list_dir(photos_), (std::vector<std::string>{"g.png", "gt.png", "gt.webp", "p3.png", "p3.webp"}));
}

// The CMYK profile cannot stay over pixels that became three-channel, so the stored profile must
// describe RGB, while the EXIF is still carried.
TEST_F(ExportTest, OverwriteOfCmykJpegStoresSrgbPixelsWithTheirProfile) {
  fixtures::ExifSpec e;
  e.make = "TestCam";
  const auto image = photo("c.jpg", fixtures::make_jpeg({.width = 32, .height = 16, .color = fixtures::JpegColor::cmyk,
                                                          .exif = e, .icc = fixtures::cmyk_icc_profile()}));
  ASSERT_TRUE(overwrite_image_task(image, cropped(0.5f, 1.0f)));
  auto after = codecs::decode_file(image);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->channels, 3);
  // Read from the file by exiftool, so the channel count does not rest on the project's own
  // decoder alone.
  EXPECT_EQ(exiftool_tag(image, "ColorComponents"), "3");
  std::string space = exiftool_tag(image, "ICC_Profile:ColorSpaceData");
  EXPECT_EQ(space.substr(0, 3), "RGB");
  EXPECT_EQ(exiftool_tag(image, "Make"), "TestCam");
}

TEST_F(ExportTest, OverwriteWritesTheNewSizeAndAThumbnailOfTheNewPixels) {
  // EXIF numbers are stored in the byte order the block declares, so the rewritten sizes and
  // thumbnail have to be right for both.
  for (auto order : {exif::ByteOrder::little, exif::ByteOrder::big}) {
    const auto image = photo(order == exif::ByteOrder::little ? "ii.jpg" : "mm.jpg",
                             fixtures::make_jpeg({.width = 120, .height = 80, .quality = 95,
                                                  .exif_raw = camera_exif_with_thumbnail(1, 120, 80, order)}));
    ASSERT_TRUE(overwrite_image_task(image, cropped(0.5f, 1.0f)));
    // Half of 120 and all of 80. The EXIF block was built for 120 x 80, so an unchanged copy would
    // still say 120.
    EXPECT_EQ(exiftool_tag(image, "ExifImageWidth"), "60");
    EXPECT_EQ(exiftool_tag(image, "ExifImageHeight"), "80");
    EXPECT_EQ(exiftool_tag(image, "Make"), "TestCam");
    // The thumbnail shows the cropped picture (at its size: it is small).
    const auto difference = thumbnail_difference(image, root_ / "thumb.jpg");
    ASSERT_TRUE(difference);
    // The limit is small but not zero, because the thumbnail is itself a lossy JPEG.
    EXPECT_LT(*difference, 4.0);
  }
}

TEST_F(ExportTest, FailedMetadataMergeLeavesThePhotoByteIdentical) {
  // PNG bytes under a .jpg name: they decode, but have no JPEG segments to
  // carry, so the overwrite must stop instead of dropping the metadata.
  const Bytes src = fixtures::make_png({.width = 16, .height = 16});
  const auto image = photo("fake.jpg", src);
  auto done = overwrite_image_task(image, cropped(0.5f, 0.5f));
  ASSERT_FALSE(done);
  // rfind with position 0 is a prefix test; detail may follow the fixed text.
  EXPECT_EQ(done.error().rfind(std::string(T::kMetadataMerge), 0), 0u) << done.error();
  EXPECT_EQ(read_bytes(image), src);
  EXPECT_EQ(list_dir(photos_), std::vector<std::string>{"fake.jpg"});
}

TEST_F(ExportTest, OverwriteFailuresLeaveNoTemporaryAndTheOriginal) {
  const Bytes broken = Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0, 4, 0, 0};
  const auto image = photo("broken.jpg", broken);
  EXPECT_FALSE(overwrite_image_task(image, Sidecar{}));
  EXPECT_EQ(read_bytes(image), broken);
  const auto raw = photo("r.NEF", Bytes{1, 2, 3});
  // The refusal is the RAW message and not a decoding error, so the name is judged before the
  // three meaningless bytes matter.
  EXPECT_EQ(overwrite_image_task(raw, Sidecar{}).error(), T::kOverwriteRaw);
  EXPECT_EQ(list_dir(photos_), (std::vector<std::string>{"broken.jpg", "r.NEF"}));
}

TEST(OverwriteMerge, OrientationResetAndOrder) {
  JpegSegment exif;
  exif.marker = 0xE1;
  // The length is passed explicitly because the text holds NUL bytes. Byte 25 is the low byte of
  // the orientation, 6 here, and the checks below read it.
  exif.payload = std::string("Exif\0\0MM\0\x2a\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x06\0\0\0\0\0\0", 32);
  JpegSegment app2{0xE2, "ICC_PROFILE", ""};
  // EXIF is deliberately not first, so its place at the front of the result comes from the merge
  // and not from the input order.
  std::vector<JpegSegment> old = {xmp_segment(), exif, iptc_segment(), app2};
  std::vector<JpegSegment> fresh = {JpegSegment{0xE0, "JFIF", ""}, JpegSegment{0xE2, "old", ""}};
  auto merged = merge_jpeg_metadata(old, fresh, MetadataMergeOptions{});
  // Left over are EXIF, the carried profile and the fresh JFIF. The fresh 0xE2 segment gives way
  // to the carried one, and XMP and IPTC are stripped.
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0].marker, 0xE1);
  EXPECT_EQ(uint8_t(merged[0].payload[25]), 1);
  EXPECT_EQ(merged[1].payload, "ICC_PROFILE");
  EXPECT_EQ(merged[2].payload, "JFIF");
  MetadataMergeOptions keep;
  keep.strip_xmp_iptc = false;
  keep.reset_orientation = false;
  merged = merge_jpeg_metadata(old, fresh, keep);
  // All four carried segments plus the fresh JFIF; the fresh 0xE2 segment is replaced here too.
  ASSERT_EQ(merged.size(), 5u);
  EXPECT_EQ(uint8_t(merged[0].payload[25]), 6);
  EXPECT_EQ(merged[1].marker, 0xE1);  // XMP after EXIF
  EXPECT_EQ(merged[2].marker, 0xE2);
  EXPECT_EQ(merged[3].marker, 0xED);
}

}  // namespace
}  // namespace tarvilo::testing
