// Overwrite in place: formats, carried metadata, orientation, and the
// photo kept byte for byte whenever anything fails.
#include <gtest/gtest.h>

#include "export/overwrite.h"
#include "export/texts.h"
#include "export_test_util.h"
#include "imaging/codecs/codecs.h"

namespace tarvilo::testing {
namespace {

namespace T = export_texts;

Sidecar cropped(float w, float h) {
  Sidecar s;
  s.transform.crop = CropRect{0, 0, w, h};
  return s;
}

TEST(OverwriteFormat, RefusalsByExtension) {
  EXPECT_EQ(overwrite_format("a/IMG_1.JPG"), ExportFormat::jpeg);
  EXPECT_EQ(overwrite_format("a/x.jpeg"), ExportFormat::jpeg);
  EXPECT_EQ(overwrite_format("a/x.PNG"), ExportFormat::png);
  EXPECT_EQ(overwrite_format("a/x.webp"), ExportFormat::webp);
  EXPECT_EQ(overwrite_format("a/photo.NEF").error(), T::kOverwriteRaw);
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
  EXPECT_EQ(exiftool_tag(image, "Orientation"), "1");
  EXPECT_EQ(exiftool_tag(image, "Make"), "TestCam");
  EXPECT_EQ(exiftool_tag(image, "ICC_Profile:ProfileDescription").empty(), false);
  EXPECT_EQ(exiftool_tag(image, "Rating"), "");
  EXPECT_EQ(segment_kinds(image), (std::vector<std::string>{"Exif", "ICC", "JFIF"}));
  EXPECT_EQ(list_dir(photos_), std::vector<std::string>{"IMG_0001.JPG"});
}

TEST_F(ExportTest, OverwriteOfPngAndWebpCarriesNothing) {
  const auto png = photo("p.png", fixtures::make_png({.width = 40, .height = 20}));
  ASSERT_TRUE(overwrite_image_task(png, cropped(0.5f, 0.5f)));
  auto decoded = codecs::decode_file(png);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 20u);
  const auto webp = photo("w.webp", fixtures::make_webp({.width = 40, .height = 20}));
  ASSERT_TRUE(overwrite_image_task(webp, cropped(1.0f, 0.5f)));
  decoded = codecs::decode_file(webp);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->height, 10u);
  EXPECT_EQ(list_dir(photos_), (std::vector<std::string>{"p.png", "w.webp"}));
}

TEST_F(ExportTest, FailedMetadataMergeLeavesThePhotoByteIdentical) {
  // PNG bytes under a .jpg name: they decode, but have no JPEG segments to
  // carry, so the overwrite must stop instead of dropping the metadata.
  const Bytes src = fixtures::make_png({.width = 16, .height = 16});
  const auto image = photo("fake.jpg", src);
  auto done = overwrite_image_task(image, cropped(0.5f, 0.5f));
  ASSERT_FALSE(done);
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
  EXPECT_EQ(overwrite_image_task(raw, Sidecar{}).error(), T::kOverwriteRaw);
  EXPECT_EQ(list_dir(photos_), (std::vector<std::string>{"broken.jpg", "r.NEF"}));
}

TEST(OverwriteMerge, OrientationResetAndOrder) {
  JpegSegment exif;
  exif.marker = 0xE1;
  exif.payload = std::string("Exif\0\0MM\0\x2a\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x06\0\0\0\0\0\0", 32);
  JpegSegment app2{0xE2, "ICC_PROFILE", ""};
  std::vector<JpegSegment> old = {xmp_segment(), exif, iptc_segment(), app2};
  std::vector<JpegSegment> fresh = {JpegSegment{0xE0, "JFIF", ""}, JpegSegment{0xE2, "old", ""}};
  auto merged = merge_jpeg_metadata(old, fresh, MetadataMergeOptions{});
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0].marker, 0xE1);
  EXPECT_EQ(uint8_t(merged[0].payload[25]), 1);
  EXPECT_EQ(merged[1].payload, "ICC_PROFILE");
  EXPECT_EQ(merged[2].payload, "JFIF");
  MetadataMergeOptions keep;
  keep.strip_xmp_iptc = false;
  keep.reset_orientation = false;
  merged = merge_jpeg_metadata(old, fresh, keep);
  ASSERT_EQ(merged.size(), 5u);
  EXPECT_EQ(uint8_t(merged[0].payload[25]), 6);
  EXPECT_EQ(merged[1].marker, 0xE1);  // XMP after EXIF
  EXPECT_EQ(merged[2].marker, 0xE2);
  EXPECT_EQ(merged[3].marker, 0xED);
}

}  // namespace
}  // namespace tarvilo::testing
