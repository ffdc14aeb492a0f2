// The display and analysis commands through the dispatcher: argument keys,
// answer shapes and the errors the front-end sees.
#include <condition_variable>
#include <mutex>

#include "commands/command_table.h"
#include "commands/states.h"
#include "commands/update_guard.h"
#include "fixtures/analysis_photos.h"
#include "imaging/commands.h"
#include "imaging_test_util.h"
#include "tests/support/fake_shell.h"

namespace tarvilo::testing {
namespace {

// Runs each command as the front-end would: a name and JSON arguments go into the dispatcher, and
// the JSON answer or error text comes back. SetUp connects the fake shell, the cache state and the
// command table; call then turns the reply callback into a plain return value by blocking until it
// fires. The tests create their photos first and pass the paths as arguments.
class AnalysisCommands : public ImagingTest {
 protected:
  void SetUp() override {
    ImagingTest::SetUp();
    d_.shell = &shell_;
    d_.states.manage(std::make_shared<CacheConfig>());
    register_imaging_commands(d_.table);
  }
  Result<Json> call(const std::string& name, Json args) {
    struct Box {
      std::mutex m;
      std::condition_variable cv;
      std::optional<Result<Json>> got;
    };
    // Shared with the reply callback, so an answer arriving after the timeout still writes to live
    // memory instead of a finished stack frame.
    auto box = std::make_shared<Box>();
    Request r{name, std::move(args), "main", Reply([box](Result<Json> a) {
                std::lock_guard lock(box->m);
                box->got = std::move(a);
                box->cv.notify_all();
              })};
    EXPECT_TRUE(dispatch_command(d_, r));
    std::unique_lock lock(box->m);
    // The predicate is tested before sleeping, so a reply already given inside dispatch_command is
    // not missed. After 60 seconds without one, the caller gets the "no answer" failure; a
    // command's own error passes through unchanged.
    box->cv.wait_for(lock, std::chrono::seconds(60), [&] { return box->got.has_value(); });
    return box->got.value_or(fail("no answer"));
  }
  // Declared before d_ and so destroyed after it, because d_ keeps a pointer to it.
  FakeShell shell_{{"main"}};
  Dispatcher d_;
};

TEST_F(AnalysisCommands, DecodeRawForDisplay) {
  auto p = photo("a.jpg", jpeg_of(64, 48));
  auto plain = call("decode_raw_for_display", Json{{"imagePath", p.string()}});
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(*plain, Json(p.string()));
  auto nulled = call("decode_raw_for_display", Json{{"imagePath", p.string()}, {"transform", nullptr}});
  ASSERT_TRUE(nulled);
  EXPECT_EQ(*nulled, Json(p.string()));
  // The path is pasted into JSON text unescaped, so it must not contain a quote or backslash.
  auto turned = call("decode_raw_for_display",
                     Json::parse(R"({"imagePath":")" + p.string() + R"(","transform":{"rotation":0,"orientationRotation":90,"crop":null,"fillRotation":true}})"));
  ASSERT_TRUE(turned) << turned.error();
  EXPECT_TRUE(turned->get<std::string>().ends_with(".png"));
  auto bad = call("decode_raw_for_display", Json{{"imagePath", p.string()}, {"transform", 5}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("invalid args `transform` for command `decode_raw_for_display`")) << bad.error();
}

TEST_F(AnalysisCommands, ExifRowsAndIndex) {
  fixtures::JpegSpec spec;
  spec.exif = fixtures::ExifSpec{.make = "Canon", .model = "Canon EOS R5", .date_time_original = "2024:05:01 09:30:15"};
  auto a = photo("a.jpg", fixtures::make_jpeg(spec));
  auto png = photo("b.png", fixtures::make_png({}));
  auto rows = call("read_exif", Json{{"imagePath", a.string()}});
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_TRUE(rows->is_array());
  EXPECT_EQ((*rows)[0], (Json{{"label", "メーカー"}, {"value", "\"Canon\""}}));
  EXPECT_EQ((*rows)[2], (Json{{"label", "撮影日時"}, {"value", "2024-05-01 09:30:15"}}));
  EXPECT_FALSE(call("read_exif", Json{{"imagePath", png.string()}}));
  // Where read_exif fails for the PNG, the index just leaves it out, like the missing file: three
  // paths, one entry.
  auto index = call("read_exif_index", Json{{"paths", {a.string(), png.string(), "/nowhere.jpg"}}});
  ASSERT_TRUE(index) << index.error();
  ASSERT_EQ(index->size(), 1u);
  const Json& e = (*index)[a.string()];
  // Collected in iteration order, so the comparison also fixes the key order the front-end sees.
  // It is not alphabetical: lens comes before focalLength.
  std::vector<std::string> keys;
  for (auto it = e.begin(); it != e.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"camera", "lens", "focalLength", "iso", "takenAt"}));
  EXPECT_EQ(e["camera"], "\"Canon\" \"Canon EOS R5\"");
  EXPECT_EQ(e["takenAt"], "2024-05-01 09:30:15");
  auto empty = call("read_exif_index", Json{{"paths", Json::array()}});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Json::object());
}

// The EXIF index of a list no folder could hold is refused before any file
// is opened.
TEST_F(AnalysisCommands, ExifIndexRefusesARunawayList) {
  auto refused = call("read_exif_index", Json{{"paths", std::vector<std::string>(kMaxPathsPerCall + 1, "/nowhere.jpg")}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "invalid args `paths` for command `read_exif_index`: 200001 entries, at most 200000 in one call");
}

TEST_F(AnalysisCommands, FocusAndHorizon) {
  auto sharp = photo("sharp.jpg", fixtures::sharp_jpeg(600, 400));
  // Must come before the measuring call. With no score stored yet, cachedOnly leaves the photo out
  // rather than answering false, which would mean measured and without a warning.
  auto cached = call("get_focus_warnings", Json{{"paths", {sharp.string()}}, {"cachedOnly", true}});
  ASSERT_TRUE(cached) << cached.error();
  EXPECT_EQ(*cached, Json::object());
  auto measured = call("get_focus_warnings", Json{{"paths", {sharp.string()}}});
  ASSERT_TRUE(measured) << measured.error();
  EXPECT_EQ(*measured, (Json{{sharp.string(), false}}));
  auto flushed = call("flush_focus_cache", Json::object());
  ASSERT_TRUE(flushed) << flushed.error();
  EXPECT_TRUE(flushed->is_null());
  EXPECT_TRUE(fs::exists(photos_ / "tarvilo" / "focus_scores.json"));
  // The answer has the opposite sign to the fixture's tilt: 2 gives -2.0, accepted within 0.1.
  auto level = call("detect_horizon", Json{{"imagePath", photo("h.png", fixtures::horizon_png(1200, 800, 2)).string()}});
  ASSERT_TRUE(level) << level.error();
  EXPECT_NEAR(level->get<double>(), -2.0, 0.1);
  // No horizon found is null, since 0 would be a valid angle.
  auto none = call("detect_horizon", Json{{"imagePath", photo("s.jpg", fixtures::blurred_jpeg(300, 200)).string()}});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->is_null());
}

// The flush may run while an update is being prepared, not once it is sealed.
TEST_F(AnalysisCommands, FlushDuringAnUpdatePreparation) {
  // The lock is released when the lambda returns, before the command runs and has to consult the
  // same flags.
  auto set = [](bool preparing, bool sealed) {
    auto flags = update_state()->flags.lock();
    ASSERT_TRUE(flags);
    (*flags)->preparing = preparing;
    (*flags)->sealed = sealed;
  };
  set(true, false);
  auto preparing = call("flush_focus_cache", Json::object());
  set(true, true);
  auto sealed = call("flush_focus_cache", Json::object());
  // Both answers are collected and the flags reset before the first ASSERT, which returns from the
  // test on failure. The update state outlives this fixture, so a sealed flag left behind would
  // make later flushes fail.
  reset_preparation();
  ASSERT_TRUE(preparing) << preparing.error();
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error(), "更新準備中のため操作できません");
}

}  // namespace
}  // namespace tarvilo::testing
