// The export command's arguments: defaults and the refusals the command
// layer makes before any work.
#include <gtest/gtest.h>

#include "commands/update_guard.h"
#include "export/commands.h"
#include "export_test_util.h"

namespace tarvilo::testing {
namespace {

// Checks how the export commands read their arguments and when they refuse to start. The argument
// tests take the valid request built here, change one part of it and pass it through a small
// reader, so that a refusal can be traced to that change. The fixture tests call the command
// functions themselves on real files and then look at the disk, since a refused call must leave
// the photo and the output folder as they were. Process-wide state changed on the way, the working
// folder and the update flag, is put back before the first assertion that could end the test.
Json base() {
  return Json{{"imagePath", "/p/a.jpg"}, {"sidecar", Json::object()}, {"outputDir", "/o"}, {"format", "jpeg"},
              {"quality", 90},           {"appendIfExists", false}};
}

// Args receives the addresses of the JSON and of the window name, so both have to stay alive until
// read_export_request has returned.
Result<ExportRequest> read(const Json& j) {
  const std::string window = "main";
  Args args("export_image", &j, &window, nullptr);
  return read_export_request(args);
}

TEST(ExportArgs, DefaultsAndAcceptedValues) {
  auto r = read(base());
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->metadata.strip_exif);
  EXPECT_TRUE(r->metadata.strip_xmp_iptc);
  EXPECT_FALSE(r->metadata.color_profile);
  EXPECT_FALSE(r->resize);
  Json j = base();
  // Zero is the lowest quality accepted and must come through as 0, not be taken for a missing
  // value and replaced by a default.
  j["quality"] = 0;
  j["resize"] = Json{{"mode", "width"}, {"value", 10}, {"noUpscale", false}};
  j["metadata"] = Json{{"stripExif", true}, {"stripXmpIptc", false}, {"colorProfile", "remove"}};
  r = read(j);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->quality, 0);
  EXPECT_EQ(r->resize->mode, "width");
  EXPECT_TRUE(r->metadata.remove_profile());
  // Values above 100 are still accepted here; the refusals below show 256 and -1 as out of range.
  j["quality"] = 250;
  EXPECT_TRUE(read(j));
}

TEST(ExportArgs, Refusals) {
  // Each entry spoils one field of a valid request: a number out of range or not whole, a format
  // name other than the exact ids, an unknown resize mode, a metadata object with only one of its
  // keys, and a null where a boolean is needed.
  const std::vector<std::pair<std::string, Json>> cases = {
      {"quality", 256},
      {"quality", 90.5},
      {"quality", -1},
      {"format", "jpg"},
      {"format", "tiff"},
      {"resize", Json{{"mode", "percent"}, {"value", 50}}},
      {"metadata", Json{{"stripExif", true}}},
      {"appendIfExists", nullptr},
  };
  for (const auto& [key, value] : cases) {
    // A fresh copy for each case keeps an earlier bad value from causing the next refusal.
    Json j = base();
    j[key] = value;
    auto r = read(j);
    ASSERT_FALSE(r) << key << " " << value.dump();
    // The message has to name the offending key, which also proves that the request failed for the
    // intended reason.
    EXPECT_NE(r.error().find(key), std::string::npos) << r.error();
  }
  // The sidecar may be an empty object, as in the base request, but it may not be left out.
  Json missing = base();
  missing.erase("sidecar");
  EXPECT_FALSE(read(missing));
  // A photo or folder named relative to the working folder.
  for (const char* key : {"imagePath", "outputDir"}) {
    Json j = base();
    j[key] = "rel/x.jpg";
    auto r = read(j);
    ASSERT_FALSE(r) << key;
    EXPECT_NE(r.error().find("path is not absolute"), std::string::npos) << r.error();
  }
}

TEST_F(ExportTest, OverwriteRefusesARelativePath) {
  const auto image = photo("a.jpg", camera_jpeg(8, 8));
  const std::string before = read_file(image).value();
  const std::string window = "main";
  Json o{{"imagePath", "a.jpg"}, {"sidecar", Json{{"rating", 1}}}};
  CommandContext ctx{"overwrite_image", Args("overwrite_image", &o, &window, nullptr), window, nullptr, nullptr};
  const auto home = std::filesystem::current_path();
  // From inside the photo's own folder "a.jpg" does name an existing file, so the refusal can only
  // come from the path being relative, not from a file that is not found.
  std::filesystem::current_path(image.parent_path());
  auto r = overwrite_image_command(ctx);
  // The working folder belongs to the whole process. It is restored before the assertions because
  // a failing ASSERT returns at once and would leave later tests in the wrong folder.
  std::filesystem::current_path(home);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("path is not absolute"), std::string::npos) << r.error();
  EXPECT_EQ(read_file(image).value(), before);
}

TEST_F(ExportTest, WhileAnUpdateIsPreparedNothingIsWritten) {
  const auto image = photo("a.jpg", camera_jpeg(8, 8));
  Json j = base();
  j["imagePath"] = image.string();
  j["outputDir"] = out_.string();
  {
    // The lock lives only in this block, so it is released before the commands run with the flag
    // set.
    auto g = update_state()->flags.lock();
    ASSERT_TRUE(g);
    (**g).preparing = true;
  }
  const std::string window = "main";
  CommandContext ctx{"export_image", Args("export_image", &j, &window, nullptr), window, nullptr, nullptr};
  auto answer = export_image_command(ctx);
  Json o{{"imagePath", image.string()}, {"sidecar", Json::object()}};
  CommandContext octx{"overwrite_image", Args("overwrite_image", &o, &window, nullptr), window, nullptr, nullptr};
  auto overwritten = overwrite_image_command(octx);
  // Cleared before the assertions, so that a failure below cannot leave the flag set for later
  // tests.
  reset_preparation();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "更新準備中のため操作できません");
  ASSERT_FALSE(overwritten);
  EXPECT_EQ(overwritten.error(), "更新準備中のため操作できません");
  EXPECT_TRUE(list_dir(out_).empty());
  // The same context succeeds once the flag is cleared, which shows that the flag alone caused the
  // refusal. The output folder is still empty, so the file gets its plain name, a.jpg.
  auto done = export_image_command(ctx);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->get<std::string>(), (out_ / "a.jpg").string());
}

// A list of paths no folder could hold is refused before any photo is looked
// at; a real one is answered photo by photo.
TEST_F(ExportTest, SupportCheckRefusesARunawayList) {
  const std::string window = "main";
  // One path more than the limit, 200001 entries against 200000, is the smallest list that must be
  // refused.
  Json runaway{{"imagePaths", std::vector<std::string>(kMaxPathsPerCall + 1, (photos_ / "nowhere.jpg").string())}};
  CommandContext big{"check_export_support", Args("check_export_support", &runaway, &window, nullptr), window,
                     nullptr, nullptr};
  auto refused = check_export_support_command(big);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("`imagePaths` for command `check_export_support`"), std::string::npos)
      << refused.error();
  EXPECT_NE(refused.error().find("at most 200000 in one call"), std::string::npos) << refused.error();

  const auto image = photo("a.jpg", camera_jpeg(8, 8));
  Json real{{"imagePaths", {image.string()}}};
  CommandContext small{"check_export_support", Args("check_export_support", &real, &window, nullptr), window,
                       nullptr, nullptr};
  auto answered = check_export_support_command(small);
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(answered->size(), 1u);
}

}  // namespace
}  // namespace tarvilo::testing
