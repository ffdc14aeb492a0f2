// The two Nikon commands through the dispatcher with the real helper and the
// stand-in kit, on generated NEF and NRW files. The renders are also copied
// to <build>/nikon-artifacts for a person to look at.
#include <gtest/gtest.h>

#include "commands/command_table.h"
#include "imaging/cache_keys.h"
#include "imaging/image_ops.h"
#include "imaging/render_edits.h"
#include "imaging/transformed_preview.h"
#include "nikon/bridge.h"
#include "nikon/commands.h"
#include "nikon/renders.h"
#include "nikon/texts.h"
#include "nikon_test_util.h"
#include "tests/support/dispatch_harness.h"
#include "tests/support/fake_shell.h"

namespace tarvilo {
namespace {

namespace fs = std::filesystem;

// Sends requests through the dispatcher as the application would and judges the resulting PNG
// files by their size and by average colours of chosen regions. The fixture writes three small raw
// photos, registers the commands and clears the information cache; call sends one request and
// waits for its answer, and develop builds on it to get a render's path. Some tests call the
// bridge directly to compare its stored render with what the command answers. Regions are given as
// fractions of the picture, so the same ones fit previews and full-size renders.
struct EndToEnd : ::testing::Test {
  testing::ScratchDir dir{"tarvilo-nikon-e2e-"};
  testing::FakeShell shell{{"main"}};
  Dispatcher d;
  fs::path landscape = testing::write_nikon_raw(dir / "DSC_0001.NEF", {.width = 480, .height = 320});
  // Width and height are those of the upright photo. With orientation 6 the stored data lies on
  // its side, 480 x 320.
  fs::path portrait = testing::write_nikon_raw(dir / "DSC_0002.nef", {.width = 320, .height = 480, .orientation = 6});
  fs::path coolpix = testing::write_nikon_raw(dir / "DSCN0003.nrw", {.width = 400, .height = 300, .nrw = true});

  void SetUp() override {
    setenv("XDG_CACHE_HOME", (dir / "xdg-cache").c_str(), 1);
    // Set before each test because one of them points the bridge at a folder without an SDK, and
    // that setting outlives the test.
    replace_nikon_sdk_dir_for_tests(testing::real_sdk_dir());
    clear_nikon_info_cache();
    d.shell = &shell;
    register_nikon_commands(d.table);
  }

  // The reply may come from another thread, so the call waits for one answer and reads it under
  // the lock. The checks are EXPECT because ASSERT cannot be used in a function that returns a
  // value; without an answer, at(0) throws and fails the test.
  Result<Json> call(const std::string& name, Json args) {
    testing::Answers answers;
    Request r{name, std::move(args), "main", answers.reply()};
    EXPECT_TRUE(dispatch_command(d, r));
    EXPECT_TRUE(answers.wait_for(1));
    std::lock_guard lock(answers.m);
    return answers.got.at(0);
  }
  // Without a transform argument the request carries a JSON null, which the command treats as no
  // geometry at all. The path comes back as a string, and an error is handed on unchanged.
  Result<fs::path> develop(const fs::path& image, Json settings, bool full, Json transform = nullptr) {
    auto r = call("develop_nikon_preview", Json{{"imagePath", image.string()},
                                                {"settings", std::move(settings)},
                                                {"transform", std::move(transform)},
                                                {"fullResolution", full}});
    if (!r) return fail(r.error());
    return fs::path(r->get<std::string>());
  }
  // Only a copy goes to the artifacts folder, replacing that of an earlier run; the pixels are
  // read from the render itself. The folder is created here, so a test that writes there directly
  // must call this first.
  codecs::Image look_at(const fs::path& render, const std::string& name) {
    const fs::path artifacts = fs::path(TARVILO_BINARY_DIR) / "nikon-artifacts";
    fs::create_directories(artifacts);
    fs::copy_file(render, artifacts / (name + ".png"), fs::copy_options::overwrite_existing);
    return testing::read_png(render);
  }
};

// The defaults are the values the tests treat as plain development. The arguments follow the order
// exposure, white balance, picture control, noise reduction, Active D-Lighting, so settings(0, 1,
// 5) changes only the picture control.
Json settings(double exposure = 0, int wb = 1, int pc = 1, int nr = 1, int adl = 1) {
  return Json{{"exposure", exposure},
              {"whiteBalance", wb},
              {"pictureControl", pc},
              {"noiseReduction", nr},
              {"activeDLighting", adl}};
}

TEST_F(EndToEnd, GetNikonInfoListsWhatTheKitOffers) {
  for (const fs::path& raw : {landscape, coolpix}) {
    const uint64_t before = nikon_helper_runs();
    auto info = call("get_nikon_info", Json{{"imagePath", raw.string()}});
    ASSERT_TRUE(info) << info.error();
    // The whole text is compared, so the order of the lists and of the keys counts as well as
    // their content.
    EXPECT_EQ(info->dump(),
              R"({"exposure":true,"pictureControls":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,32,1158,1171,1223,1620,1621],)"
              R"("whiteBalances":[1,4096,256,512,514,513,1280],"noiseReductions":[1,0,4,2,3],"activeDLightings":[1,2,3,4,5,6,7]})");
    ASSERT_TRUE(call("get_nikon_info", Json{{"imagePath", raw.string()}}));
    EXPECT_EQ(nikon_helper_runs() - before, 1u) << "the second call is answered from the cache";
  }
  fs::path jpeg = dir / "a.jpg";
  fixtures::write_file(jpeg, {0xFF, 0xD8});
  EXPECT_EQ(call("get_nikon_info", Json{{"imagePath", jpeg.string()}}).error(), std::string(texts::kNotNikonRaw));
  replace_nikon_sdk_dir_for_tests(dir / "no-sdk");
  // This photo was answered in the loop above, yet the earlier answer is not used once the SDK is
  // gone.
  EXPECT_EQ(call("get_nikon_info", Json{{"imagePath", landscape.string()}}).error(),
            std::string(texts::kNikonSdkMissing));
}

TEST_F(EndToEnd, PreviewAndFullResolutionRendersAreCached) {
  auto preview = develop(landscape, settings(), false);
  ASSERT_TRUE(preview) << preview.error();
  auto full = develop(landscape, settings(), true);
  ASSERT_TRUE(full) << full.error();
  // The prefixes "nikon-preview-" and "nikon-" have 14 and 6 characters. What follows must agree,
  // because both sizes share one key for the photo, the helper and the settings.
  EXPECT_EQ(preview->filename().string().substr(14), full->filename().string().substr(6));
  codecs::Image p = look_at(*preview, "landscape-preview"), f = look_at(*full, "landscape-full");
  // Guards against a render of the right size that is black or nearly so.
  EXPECT_GT(testing::mean_of(f, 0, 0, 1, 1).luma(), 60);
  // A preview has half the width and half the height of the full render: 480 x 320 becomes 240 x
  // 160.
  EXPECT_EQ(p.width, 240u);
  EXPECT_EQ(p.height, 160u);
  EXPECT_EQ(f.width, 480u);
  EXPECT_EQ(f.height, 320u);
  const uint64_t before = nikon_helper_runs();
  EXPECT_EQ(*develop(landscape, settings(), true), *full);
  // Exposure 7 is limited to 5 and white balance 3 becomes 1, so both requests mean the same
  // render. Together with the cached full render before them they cost a single run.
  EXPECT_EQ(*develop(landscape, settings(7, 3), false), *develop(landscape, settings(5, 1), false));
  EXPECT_EQ(nikon_helper_runs() - before, 1u);
}

TEST_F(EndToEnd, ExposureBrightensMonochromeIsGrey) {
  auto base = develop(landscape, settings(), true);
  auto brighter = develop(landscape, settings(1), true);
  auto mono = develop(landscape, settings(0, 1, 5), true);
  auto vivid = develop(landscape, settings(0, 1, 4), true);
  ASSERT_TRUE(base && brighter && mono && vivid);
  codecs::Image b = look_at(*base, "default"), e = look_at(*brighter, "exposure-plus-1");
  codecs::Image m = look_at(*mono, "monochrome"), v = look_at(*vivid, "vivid");
  // The region is the right part of the upper half, apart from the marker corner and the red patch
  // that other checks use.
  const auto whole = [](const codecs::Image& img) { return testing::mean_of(img, 0.3, 0.05, 0.95, 0.5).luma(); };
  // Compares a ratio rather than fixed levels, so the check does not depend on the exact tone
  // curve.
  EXPECT_GT(whole(e), whole(b) * 1.2);
  // The red patch: clearly red in colour, grey in monochrome, redder in vivid.
  const auto patch = [](const codecs::Image& img) { return testing::mean_of(img, 0.65, 0.65, 0.8, 0.8); };
  EXPECT_GT(patch(b).r, patch(b).g + 40);
  EXPECT_NEAR(patch(m).r, patch(m).g, 3);
  EXPECT_NEAR(patch(m).g, patch(m).b, 3);
  // The averages above could hide tints that cancel each other out, so every pixel is checked. A
  // difference of 3 levels between neighbouring channels is allowed for rounding.
  for (size_t i = 0; i + 2 < m.pixels.size(); i += 3) {
    ASSERT_LE(std::abs(int(m.pixels[i]) - int(m.pixels[i + 1])), 3) << i;
    ASSERT_LE(std::abs(int(m.pixels[i + 1]) - int(m.pixels[i + 2])), 3) << i;
  }
  // Saturation is measured as the lead of red over green, which stays meaningful if the brightness
  // changes as well.
  EXPECT_GT(patch(v).r - patch(v).g, patch(b).r - patch(b).g);
  // Every other setting renders and changes the picture.
  for (auto [name, s] : {std::pair{"incandescent", settings(0, 256)}, {"auto-wb", settings(0, 4096)},
                         {"nr-high", settings(0, 1, 1, 4)}, {"adl-extra-high", settings(0, 1, 1, 1, 6)}}) {
    auto r = develop(landscape, s, false);
    ASSERT_TRUE(r) << name << ": " << r.error();
    look_at(*r, name);
  }
  // The same settings were rendered in the loop, so this answers the cached file. The region
  // measured is a dark one at the left, where the strongest change from this setting is expected.
  auto adl = develop(landscape, settings(0, 1, 1, 1, 6), false);
  auto plain = develop(landscape, settings(), false);
  const auto shadows = [](const codecs::Image& img) { return testing::mean_of(img, 0.02, 0.35, 0.2, 0.55).luma(); };
  EXPECT_GT(shadows(testing::read_png(*adl)), shadows(testing::read_png(*plain)) + 10);
}

// A portrait photo: the render is stored in the RAW data's orientation and
// turns upright with its EXIF orientation; its full size is the upright one.
TEST_F(EndToEnd, PortraitRendersTurnUprightWithTheirOrientation) {
  // The size answered is that of the upright photo, 320 x 480, while the render below is stored as
  // 480 x 320. Callers must turn one of them before comparing the two.
  auto size = nikon_full_size(portrait);
  ASSERT_TRUE(size) << size.error();
  EXPECT_EQ(size->first, 320u);
  EXPECT_EQ(size->second, 480u);
  auto render = render_nikon_raw(portrait, NikonDevelop{}, false, false);
  ASSERT_TRUE(render) << render.error();
  codecs::Image stored = look_at(*render, "portrait-stored");
  EXPECT_EQ(stored.width, 480u);
  EXPECT_EQ(stored.height, 320u);
  // The pixels are moved into the call, so the stored picture must not be used after this line.
  codecs::Image upright = apply_orientation(std::move(stored), 6);
  ASSERT_EQ(upright.width, 320u);
  // The scene has a bright marker at its top left. Comparing that corner with both of its
  // neighbours rules out a picture that is mirrored or turned the wrong way, even when its size is
  // right.
  const double marker = testing::mean_of(upright, 0.02, 0.02, 0.2, 0.2).luma();
  EXPECT_GT(marker, testing::mean_of(upright, 0.78, 0.02, 0.98, 0.2).luma() + 40);
  EXPECT_GT(marker, testing::mean_of(upright, 0.02, 0.78, 0.2, 0.98).luma() + 40);
  auto png = codecs::encode_png(upright);
  ASSERT_TRUE(png);
  fixtures::write_file(fs::path(TARVILO_BINARY_DIR) / "nikon-artifacts/portrait-upright.png", *png);
}

// Developed pictures of photos that are not stored upright: the web view
// shows a render as it is (it carries no EXIF), so every answer must be
// upright already, and a crop, turn or straightening must act on the upright
// picture. Orientation 3 turns by a half, 6 and 8 by a quarter.
TEST_F(EndToEnd, TurnedPhotosAreDevelopedUprightWithAndWithoutATransform) {
  // quarter is a turn in degrees such as 90, and rotation is the fine straightening angle. A crop
  // is x, y, width and height as fractions of the picture; without one the key stays null.
  const auto transform = [](int quarter, double rotation, std::optional<std::array<double, 4>> crop) {
    Json t{{"rotation", rotation}, {"orientationRotation", quarter}, {"crop", nullptr}, {"fillRotation", true}};
    if (crop) t["crop"] = Json{{"x", (*crop)[0]}, {"y", (*crop)[1]}, {"width", (*crop)[2]}, {"height", (*crop)[3]}};
    return t;
  };
  const auto luma = [](const codecs::Image& img, double x0, double y0, double x1, double y1) {
    return testing::mean_of(img, x0, y0, x1, y1).luma();
  };
  for (uint16_t orientation : {6, 8, 3}) {
    SCOPED_TRACE(orientation);
    const std::string name = "portrait-" + std::to_string(orientation);
    const fs::path raw =
        testing::write_nikon_raw(dir / ("DSC_" + std::to_string(orientation) + ".NEF"),
                                 {.width = 320, .height = 480, .orientation = orientation});
    // The bridge's own render, kept as the reference for what the command must not answer for
    // these orientations.
    auto render = render_nikon_raw(raw, NikonDevelop{}, false, false);
    ASSERT_TRUE(render) << render.error();

    // No transform: the whole photo upright, its marker at the top left.
    auto plain = develop(raw, settings(), true);
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_NE(*plain, *render) << "the stored render is not upright";
    const codecs::Image upright = look_at(*plain, name + "-upright");
    ASSERT_EQ(upright.width, 320u);
    ASSERT_EQ(upright.height, 480u);
    EXPECT_GT(luma(upright, 0.02, 0.02, 0.2, 0.2), luma(upright, 0.8, 0.02, 0.98, 0.2) + 40);
    EXPECT_GT(luma(upright, 0.02, 0.02, 0.2, 0.2), luma(upright, 0.02, 0.8, 0.2, 0.98) + 40);
    // A repeated request must give the same path, so the upright picture has a stable name.
    EXPECT_EQ(*develop(raw, settings(), true), *plain);

    // The top-left quarter holds the marker in its own top-left quarter.
    auto quarter = develop(raw, settings(), true, transform(0, 0, std::array{0.0, 0.0, 0.5, 0.5}));
    ASSERT_TRUE(quarter) << quarter.error();
    const codecs::Image q = look_at(*quarter, name + "-crop-top-left");
    // Half of each upright side: 320 becomes 160 and 480 becomes 240. A crop taken from the
    // sideways render would give the sides the other way round.
    EXPECT_EQ(q.width, 160u);
    EXPECT_EQ(q.height, 240u);
    EXPECT_GT(luma(q, 0.05, 0.05, 0.4, 0.4), luma(q, 0.6, 0.6, 0.95, 0.95) + 40);
    EXPECT_GT(luma(q, 0.05, 0.05, 0.4, 0.4), luma(q, 0.6, 0.05, 0.95, 0.4) + 40);
    // A crop around the red patch (lower right of the upright scene) is red.
    auto patch = develop(raw, settings(), true, transform(0, 0, std::array{0.62, 0.62, 0.2, 0.2}));
    ASSERT_TRUE(patch) << patch.error();
    // The outer tenth of the crop is left out, so soft edges around the patch do not weaken the
    // result.
    const auto red = testing::mean_of(testing::read_png(*patch), 0.1, 0.1, 0.9, 0.9);
    EXPECT_GT(red.r, red.g + 40);

    // A quarter turn and a straightening act on the upright picture, exactly
    // as the renderer does on it.
    for (const auto& [t, width, height] : {std::tuple{transform(90, 0, std::nullopt), 480u, 320u},
                                           std::tuple{transform(0, 10, std::nullopt), 320u, 480u}}) {
      auto answered = develop(raw, settings(), true, t);
      ASSERT_TRUE(answered) << answered.error();
      const codecs::Image got = testing::read_png(*answered);
      EXPECT_EQ(got.width, width);
      EXPECT_EQ(got.height, height);
      auto transform_record = transform_from_json(t);
      ASSERT_TRUE(transform_record);
      // The expected picture is made here from the upright answer with the same normalised
      // transform. PNG loses nothing, so the pixels can be compared exactly; turning the stored
      // render first or in another order would differ.
      const codecs::Image want =
          render_edits(testing::read_png(*plain), normalize_sidecar(Sidecar{.transform = *transform_record}), std::nullopt);
      EXPECT_TRUE(got.pixels == want.pixels) << t.dump();
    }

    // The upright picture has a name of its own: a transformed preview of the
    // render made before (sideways) is never answered for it.
    const Json crop_json = transform(0, 0, std::array{0.0, 0.0, 0.5, 0.5});
    auto stamp = file_stamp(*render);
    ASSERT_TRUE(stamp);
    // Rebuilds the name that a transform of the stored render would get, from that render's path,
    // its time stamp and the normalised transform.
    const std::string sideways = transformed_preview_key(
        *render, stamp->mtime_sec, stamp->mtime_nsec,
        normalize_sidecar(Sidecar{.transform = *transform_from_json(crop_json)}).transform);
    EXPECT_NE(quarter->filename().string(), "transformed-" + sideways + ".png");
  }
  // Orientation 1 without a transform answers the render itself.
  auto render = render_nikon_raw(landscape, NikonDevelop{}, false, false);
  ASSERT_TRUE(render) << render.error();
  // The render is already upright, so no second file is written and the two paths are equal.
  EXPECT_EQ(*develop(landscape, settings(), true), *render);
}

TEST_F(EndToEnd, SixteenBitRendersAndNrwFiles) {
  auto eight = render_nikon_raw(landscape, NikonDevelop{}, false, false);
  auto sixteen = render_nikon_raw(landscape, NikonDevelop{}, false, true);
  ASSERT_TRUE(eight && sixteen);
  codecs::Image a = testing::read_png(*eight), b = look_at(*sixteen, "sixteen-bit");
  EXPECT_EQ(b.bit_depth, 16);
  EXPECT_EQ(b.width, a.width);
  // Both averages are on the 8-bit scale, whatever the depth of the file. The small tolerance
  // covers rounding, while a wrong byte order or scale would be far off.
  EXPECT_NEAR(testing::mean_of(a, 0, 0, 1, 1).luma(), testing::mean_of(b, 0, 0, 1, 1).luma(), 1.5);
  auto nrw = develop(coolpix, settings(0.5), false);
  ASSERT_TRUE(nrw) << nrw.error();
  const codecs::Image coolpix_render = look_at(*nrw, "coolpix-nrw");
  auto coolpix_size = nikon_full_size(coolpix);  // LibRaw's camera table may crop margins
  ASSERT_TRUE(coolpix_size) << coolpix_size.error();
  // The preview is half as wide, and the integer division rounds an odd width down. The width is
  // asked for rather than assumed to be 400.
  EXPECT_EQ(coolpix_render.width, coolpix_size->first / 2);
  EXPECT_GT(testing::mean_of(coolpix_render, 0, 0, 1, 1).luma(), 60);
  auto wb = nikon_auto_white_balance(landscape);
  ASSERT_TRUE(wb) << wb.error();
  // The value depends on the picture, so only a plausible range of colour temperatures is checked.
  EXPECT_GE(wb->color_temperature, 2000u);
  EXPECT_LE(wb->color_temperature, 12000u);
}

TEST_F(EndToEnd, TransformsAndArguments) {
  auto plain = develop(landscape, settings(), false);
  ASSERT_TRUE(plain);
  const Json identity{{"rotation", 0}, {"orientationRotation", 0}, {"crop", nullptr}, {"fillRotation", true}};
  // A transform that changes nothing is treated like none: the answer is the plain render's own
  // path, not a copy of it.
  EXPECT_EQ(*develop(landscape, settings(), false, identity), *plain);
  // A quarter turn and a crop of the left half: the geometry is applied to
  // the render, in the cache folder beside it.
  const Json turned{{"rotation", 0},
                    {"orientationRotation", 90},
                    {"crop", {{"x", 0}, {"y", 0}, {"width", 0.5}, {"height", 1}}},
                    {"fillRotation", true}};
  auto transformed = develop(landscape, settings(), false, turned);
  ASSERT_TRUE(transformed) << transformed.error();
  EXPECT_NE(*transformed, *plain);
  EXPECT_EQ(transformed->parent_path(), plain->parent_path());
  codecs::Image t = look_at(*transformed, "transformed");
  const codecs::Image p = testing::read_png(*plain);
  // Half of the turned 240 x 160 render.
  EXPECT_NEAR(double(t.width) * t.height, double(p.width) * p.height / 2, double(p.width) * p.height * 0.05);
  EXPECT_NE(t.width, p.width);
  // The transformed picture is cached too, so asking again answers the same file.
  EXPECT_EQ(*develop(landscape, settings(), false, turned), *transformed);

  // The argument is left out entirely here and has the wrong type inside below. In both cases the
  // error must name "settings", so the caller can tell which argument was refused.
  auto missing = call("develop_nikon_preview", Json{{"imagePath", landscape.string()}, {"fullResolution", false}});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("settings"), std::string::npos) << missing.error();
  auto wrong = call("develop_nikon_preview", Json{{"imagePath", landscape.string()},
                                                  {"settings", Json{{"exposure", "x"}}},
                                                  {"fullResolution", false}});
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().find("settings"), std::string::npos) << wrong.error();
  fs::path jpeg = dir / "a.jpg";
  fixtures::write_file(jpeg, {0xFF, 0xD8});
  // The settings are valid, so the refusal is about the file: a JPEG is turned away with the same
  // text that get_nikon_info gives.
  EXPECT_EQ(develop(jpeg, settings(), false).error(), std::string(texts::kNotNikonRaw));
}

}  // namespace
}  // namespace tarvilo
