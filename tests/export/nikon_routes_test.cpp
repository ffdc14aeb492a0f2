// NEF exports through the real Nikon helper of the build: every format
// carries the kit's profile (or none when asked), and the render's pixels
// come out upright.
#ifdef TARVILO_NIKON_SDK_DIR
#include <gtest/gtest.h>

#include "export/pipeline.h"
#include "export/previews.h"
#include "export_test_util.h"
#include "fixtures/nikon_raw.h"
#include "imaging/codecs/codecs.h"
#include "imaging/containers.h"
#include "nikon/bridge.h"

namespace tarvilo::testing {
namespace {

// Runs NEF exports and a histogram through the real helper folder of the build. Set-up points the
// program at that folder and loads its profile, whose bytes are the reference for what written
// files must carry. The tests make a raw file, export or measure it, and read the results back.
// The helper folder is a shared setting, so a test that swaps it has to put it back at its end.
class NikonExportTest : public ExportTest {
 protected:
  void SetUp() override {
    ExportTest::SetUp();
    replace_nikon_sdk_dir_for_tests(TARVILO_NIKON_SDK_DIR);
    kit_ = read_bytes(fs::path(TARVILO_NIKON_SDK_DIR) / "Profiles/NKsRGB.icm");
  }
  Bytes kit_;
};

// The ICC profile a written file carries, by format.
Bytes written_profile(const fs::path& p) {
  const Bytes b = read_bytes(p);
  auto decoded = codecs::probe_image(b);
  // A file that cannot be probed gives the same empty result as one without a profile.
  if (!decoded) return {};
  return decoded->icc;
}

TEST_F(NikonExportTest, EveryFormatCarriesTheKitProfile) {
  ASSERT_FALSE(kit_.empty());
  const auto nef = photo("DSC_0002.NEF", fixtures::make_nikon_raw({.width = 320, .height = 480, .orientation = 6}));
  for (ExportFormat f : {ExportFormat::jpeg, ExportFormat::png, ExportFormat::webp, ExportFormat::tiff8,
                         ExportFormat::tiff16}) {
    ExportRequest r;
    r.image = nef;
    r.output_dir = out_;
    r.format = f;
    r.append_if_exists = true;
    auto written = export_image_task(r);
    ASSERT_TRUE(written) << export_format_id(f) << ": " << written.error();
    EXPECT_EQ(written_profile(*written), kit_) << export_format_id(f);
    auto decoded = codecs::decode_file(*written);
    ASSERT_TRUE(decoded) << decoded.error();
    // With orientation 6 an unrotated render would come out as 480 x 320, so these two sizes show
    // that it was turned upright.
    EXPECT_EQ(decoded->width, 320u) << export_format_id(f);
    EXPECT_EQ(decoded->height, 480u) << export_format_id(f);
    // The same request runs again with only the profile choice changed, so each format writes a
    // second file beside the first.
    r.metadata.color_profile = "remove";
    written = export_image_task(r);
    ASSERT_TRUE(written) << written.error();
    EXPECT_TRUE(written_profile(*written).empty()) << export_format_id(f);
  }
  const auto names = list_dir(out_);
  // Five formats, each written with and without the profile, make ten files; fewer would mean that
  // one had replaced another.
  EXPECT_EQ(names.size(), 10u);
  for (const auto& n : names) EXPECT_EQ(n.find("tmp"), std::string::npos) << n;
}

TEST_F(NikonExportTest, HistogramOfAPortraitNefFromItsRender) {
  const auto nef = photo("DSC_0003.NEF", fixtures::make_nikon_raw({.width = 320, .height = 480, .orientation = 6}));
  Sidecar s;
  s.develop.nikon = NikonDevelop{};
  s.develop.nikon->exposure = 0.3f;
  s.transform.crop = CropRect{0, 0, 1, 0.5f};
  auto rendered = compute_histogram(nef, s);
  ASSERT_TRUE(rendered) << rendered.error();
  uint64_t total = 0;
  for (uint32_t v : rendered->r) total += v;
  // Upright 320 x 480 reduced to 341 x 512, then the top half.
  EXPECT_EQ(total, 341u * 256u);
}

TEST_F(NikonExportTest, MissingKitProfileFailsWithoutLeavingAFile) {
  // A helper folder whose profile cannot be read.
  const fs::path sdk = root_ / "sdk";
  // The profile is removed from a copy, so the build's own helper folder stays whole for the other
  // tests.
  fs::copy(TARVILO_NIKON_SDK_DIR, sdk, fs::copy_options::recursive);
  fs::remove(sdk / "Profiles/NKsRGB.icm");
  replace_nikon_sdk_dir_for_tests(sdk);
  const auto nef = photo("DSC_0001.NEF", fixtures::make_nikon_raw({.width = 240, .height = 160}));
  for (ExportFormat f : {ExportFormat::png, ExportFormat::webp, ExportFormat::jpeg}) {
    ExportRequest r;
    r.image = nef;
    r.output_dir = out_;
    r.format = f;
    auto written = export_image_task(r);
    // The checks up to the end are EXPECTs, which do not leave the test, so the line that restores
    // the helper folder is reached even when one fails.
    EXPECT_FALSE(written) << export_format_id(f);
  }
  EXPECT_TRUE(list_dir(out_).empty());
  replace_nikon_sdk_dir_for_tests(TARVILO_NIKON_SDK_DIR);
}

}  // namespace
}  // namespace tarvilo::testing
#endif
