// The bridge against fake helper programs (small shell scripts in the
// bundle layout): reply parsing, failures, the time limit, the information
// cache and the render cache.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "nikon/bridge.h"
#include "nikon/renders.h"
#include "nikon/texts.h"
#include "nikon_test_util.h"

namespace tarvilo {
namespace {

namespace fs = std::filesystem;

// Puts a shell script where the real helper would be, so that a test decides what is printed,
// which exit status follows and how long a run lasts. FakeSdk::script installs the program and
// points the bridge at it; the test then calls the bridge and checks the answer, the run counter
// or the lines added to calls.log. The helper folder, the time limit and the information cache
// outlive a single test, so SetUp resets the last two and a test installs its script before it
// asks for anything. The NikonKeys tests at the end need no helper and call the key and
// orientation functions directly.
const std::string kInfoReply =
    R"({"exposure":true,"pictureControls":[1,2],"whiteBalances":[1,4096],"noiseReductions":[1],"activeDLightings":[1,3],"width":6048,"height":4024})";

// A helper folder whose program is the given shell script; every run also
// appends its arguments and working folder to calls.log.
struct FakeSdk : ::testing::Test {
  // Declared before sdk because members are initialised in order and sdk is built from this path.
  testing::ScratchDir dir{"tarvilo-bridge-"};
  fs::path sdk = dir / "nikon-sdk";

  void SetUp() override {
    // Renders land below this folder, so a test never finds the renders of another test and leaves
    // the user's own cache alone.
    setenv("XDG_CACHE_HOME", (dir / "xdg-cache").c_str(), 1);
    set_nikon_helper_time_limit(kNikonHelperTimeLimit);
    clear_nikon_info_cache();
  }
  // Runs even when a failed ASSERT leaves a test early, so a shortened limit cannot leak into the
  // next test.
  void TearDown() override { set_nikon_helper_time_limit(kNikonHelperTimeLimit); }

  // The body runs after the logging line, so even a script that kills itself or hangs has its call
  // recorded. Each call replaces the program, which the caches treat as a new helper.
  void script(const std::string& body) {
    const fs::path program = nikon_helper_program(sdk);
    fs::create_directories(program.parent_path());
    // Written to a new file and renamed, so a running helper never meets a
    // half-written script and the modification time always changes.
    const fs::path tmp = program.string() + ".new";
    fixtures::write_file(tmp, {});
    {
      std::ofstream out(tmp, std::ios::binary);
      // The shell joins $* with single spaces, so an empty argument shows up as two spaces in a
      // row. Tests match the bar after the folder and the final line feed to pin the first and
      // last arguments.
      out << "#!/bin/sh\necho \"$PWD|$*\" >> '" << (dir / "calls.log").string() << "'\n" << body << "\n";
    }
    // The execute permission is set before the rename, so the program can be run from the moment
    // it appears under its real name.
    fs::permissions(tmp, fs::perms::owner_all);
    fs::rename(tmp, program);
    // Repeated on each call, which also brings the bridge back after a test has pointed it at
    // another folder.
    replace_nikon_sdk_dir_for_tests(sdk);
  }
  // A reply printed with printf's escapes.
  void replies(const std::string& printf_text, int exit_code = 0) {
    // The text is printf's format inside single quotes, so it must hold no single quote, and a
    // percent sign would start a conversion. A \n from a raw string reaches the shell as two
    // characters and becomes a line feed there.
    script("printf '" + printf_text + "'\nexit " + std::to_string(exit_code));
  }
  fs::path nef(const std::string& name, uint16_t orientation = 1) {
    return testing::write_nikon_raw(dir / name, {.width = 8, .height = 6, .orientation = orientation});
  }
  std::string log() { return testing::read_text(dir / "calls.log"); }
};

// One reply and its outcome. The printed text goes to standard output when exit_code is 0 and to
// standard error otherwise.
struct ReplyCase {
  const char* name;
  std::string printed;
  int exit_code;
  std::string expect;  // "ok" or the error's beginning
};

// The reply is the first line that begins with a brace: in "lines before" the 4 x 2 line wins over
// the later 9 x 9 one, and "[x]" is passed over. An indented brace does not count, which gives "no
// reply" rather than "bad reply". Unknown keys are accepted, but a repeated or missing one is not.
// 4294967296 is 2^32, one more than 32 unsigned bits can hold.
TEST_F(FakeSdk, ReplyLinesAreFoundAndReadStrictly) {
  const std::string bad = std::string(texts::kHelperBadReply);
  const std::vector<ReplyCase> cases = {
      {"plain", R"({"width":4,"height":2}\n)", 0, "ok"},
      {"crlf", R"({"width":4,"height":2}\r\n)", 0, "ok"},
      {"no line feed", R"({"width":4,"height":2})", 0, "ok"},
      {"lines before", R"(loading kit\n\n[x]\n{"width":4,"height":2}\n{"width":9,"height":9}\n)", 0, "ok"},
      {"extra keys", R"({"width":4,"height":2,"depth":[1,2],"note":"x"}\n)", 0, "ok"},
      {"indented", R"( {"width":4,"height":2}\n)", 0, std::string(texts::kHelperNoReply)},
      {"nothing", "", 0, std::string(texts::kHelperNoReply)},
      {"negative", R"({"width":-1,"height":2}\n)", 0, bad},
      {"beyond 32 bits", R"({"width":4294967296,"height":2}\n)", 0, bad},
      {"fraction", R"({"width":4.5,"height":2}\n)", 0, bad},
      {"missing key", R"({"width":4}\n)", 0, bad},
      {"repeated key", R"({"width":4,"width":5,"height":2}\n)", 0, bad},
      {"trailing text", R"({"width":4,"height":2} x\n)", 0, bad},
      {"exit 1", R"(RAW読み込み (SDK code 4)\n)", 1, std::string(texts::kHelperFailed)},
  };
  for (const auto& c : cases) {
    // The failing script still prints a well-formed reply on standard output, so the case shows
    // that the exit status outweighs it.
    if (c.exit_code)
      script("printf '" + c.printed + "' >&2\nprintf '{\"width\":1,\"height\":1}\\n'\nexit 1");
    else
      replies(c.printed);
    auto line = run_nikon_helper(sdk, "render", dir / "x.nef", dir / "px", {});
    // An error of the run is carried over into the parse result, so one set of checks covers both
    // stages.
    Result<Dimensions> d = line ? parse_dimensions(*line) : Result<Dimensions>(fail(line.error()));
    if (c.expect == "ok") {
      ASSERT_TRUE(d) << c.name << ": " << d.error();
      EXPECT_EQ(d->width, 4u) << c.name;
      EXPECT_EQ(d->height, 2u) << c.name;
    } else {
      ASSERT_FALSE(d) << c.name;
      // rfind with position 0 tests for a prefix, because the bridge may add details after the
      // fixed text.
      EXPECT_EQ(d.error().rfind(c.expect, 0), 0u) << c.name << ": " << d.error();
    }
  }
}

TEST_F(FakeSdk, AFailingHelperAnswersItsTrimmedStandardError) {
  // The spaces around the message must vanish, while the one inside it stays; the trimmed text
  // follows the fixed one after a colon.
  script("echo '  RAW読み込み (SDK code 4)  ' >&2\nexit 1");
  auto line = run_nikon_helper(sdk, "info", dir / "x.nef", "", {});
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error(), "Nikon SDK処理に失敗しました: RAW読み込み (SDK code 4)");
}

TEST_F(FakeSdk, AHelperKilledByASignalFails) {
  // $$ is the script's own process id, so the run ends without an exit status and without any
  // standard error. The answer is then the bare fixed text, with no colon or detail.
  script("kill -9 $$");
  auto line = run_nikon_helper(sdk, "info", dir / "x.nef", "", {});
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error(), std::string(texts::kHelperFailed));
}

TEST_F(FakeSdk, TheAutomaticWhiteBalanceReply) {
  replies(R"({"colorTemperature":5200,"tint":-1.25}\n)");
  auto wb = nikon_auto_white_balance(nef("a.nef"));
  ASSERT_TRUE(wb) << wb.error();
  EXPECT_EQ(wb->color_temperature, 5200u);
  EXPECT_EQ(wb->tint, -1.25);
  // The two spaces between the photo and the profile are an empty third argument: this command
  // writes no pixel file, but the place is kept so that the profile stays fourth.
  EXPECT_NE(log().find("nksc-auto-wb " + (dir / "a.nef").string() + "  " + nikon_profile_path(sdk).string()),
            std::string::npos)
      << log();

  // Both keys are required, and a temperature must not be negative, whereas the tint above may be.
  replies(R"({"colorTemperature":5200}\n)");
  wb = nikon_auto_white_balance(nef("a.nef"));
  ASSERT_FALSE(wb);
  EXPECT_EQ(wb.error().rfind(std::string(texts::kHelperBadReply), 0), 0u) << wb.error();
  replies(R"({"colorTemperature":-5,"tint":0}\n)");
  EXPECT_FALSE(nikon_auto_white_balance(nef("a.nef")));
}

// A hung helper is killed once the limit passes and the run answers an
// error instead of holding the helper lock for ever.
TEST_F(FakeSdk, AHungHelperIsKilledAtTheTimeLimit) {
  const fs::path pid_file = dir / "pid";
  // exec replaces the shell with sleep under the same process id, so the id in the file is that of
  // the process the bridge has to kill.
  script("echo $$ > '" + pid_file.string() + "'\nexec sleep 30");
  // Long enough for a busy machine to start the script and write its pid.
  set_nikon_helper_time_limit(std::chrono::milliseconds(1000));
  auto r = render_nikon_raw(nef("a.nef"), NikonDevelop{}, true, false);
  ASSERT_FALSE(r);
  // A helper that ended on its own would answer another text.
  EXPECT_EQ(r.error(), std::string(texts::kHelperTimedOut));
  const pid_t pid = std::stoi(testing::read_text(pid_file));
  // Signal 0 only asks whether the process exists. A killed process that nobody has waited for
  // would still answer 0, so -1 also proves the wait.
  EXPECT_EQ(kill(pid, 0), -1);  // gone and reaped
  // The lock is free again: the next request runs.
  set_nikon_helper_time_limit(kNikonHelperTimeLimit);
  replies(R"({"colorTemperature":5200,"tint":0}\n)");
  EXPECT_TRUE(nikon_auto_white_balance(nef("a.nef")));
}

TEST_F(FakeSdk, AHelperThatClosesItsOutputAndHangsIsKilledToo) {
  // Both streams reach their end at once while the process lives on. A bridge that applied the
  // limit only while reading would then wait the full 30 seconds for the exit.
  script("exec >/dev/null 2>&1\nexec sleep 30");
  set_nikon_helper_time_limit(std::chrono::milliseconds(300));
  auto line = run_nikon_helper(sdk, "info", nef("a.nef"), "", {});
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error(), std::string(texts::kHelperTimedOut));
}

// Traces the eviction order with one file more than fits. After the loop the cache holds files 1
// to 32. Asking for 0 drops 1, asking for 2 makes it the newest, asking for 1 then drops 3 instead
// of 2, and so 3 needs a run again.
TEST_F(FakeSdk, InformationIsCachedForThe32MostRecentFiles) {
  replies(kInfoReply + "\\n");
  std::vector<fs::path> files;
  for (int i = 0; i < 33; ++i) {
    files.push_back(dir / ("f" + std::to_string(i) + ".NEF"));
    fixtures::write_file(files.back(), {1});
  }
  // The counter is never reset here, so the tests look at differences from a starting value.
  const uint64_t before = nikon_helper_runs();
  auto runs = [&] { return nikon_helper_runs() - before; };
  for (const auto& f : files) ASSERT_TRUE(query_nikon_info(f));
  EXPECT_EQ(runs(), 33u);
  auto info = query_nikon_info(files[32]);
  ASSERT_TRUE(info);
  EXPECT_EQ(runs(), 33u);
  EXPECT_EQ(info->white_balances, (std::vector<uint32_t>{1, 4096}));
  EXPECT_EQ(info->active_d_lightings, (std::vector<uint32_t>{1, 3}));
  // The reply's width and height are left out of this JSON, although nikon_full_size relies on
  // them.
  EXPECT_EQ(nikon_info_to_json(*info),
            R"({"exposure":true,"pictureControls":[1,2],"whiteBalances":[1,4096],"noiseReductions":[1],"activeDLightings":[1,3]})");
  ASSERT_TRUE(query_nikon_info(files[0]));  // the 33rd entry evicted the first
  EXPECT_EQ(runs(), 34u);
  ASSERT_TRUE(query_nikon_info(files[2]));  // still cached, now most recent
  EXPECT_EQ(runs(), 34u);
  ASSERT_TRUE(query_nikon_info(files[1]));  // evicted by files[0]
  EXPECT_EQ(runs(), 35u);
  ASSERT_TRUE(query_nikon_info(files[2]));  // survived: it had been used again
  EXPECT_EQ(runs(), 35u);
  ASSERT_TRUE(query_nikon_info(files[3]));  // the least recently used went
  EXPECT_EQ(runs(), 36u);

  // A touched file, or a new helper, asks the helper again.
  fs::last_write_time(files[2], fs::last_write_time(files[2]) + std::chrono::seconds(5));
  ASSERT_TRUE(query_nikon_info(files[2]));
  EXPECT_EQ(runs(), 37u);
  replies(kInfoReply + "\\n");
  ASSERT_TRUE(query_nikon_info(files[2]));
  EXPECT_EQ(runs(), 38u);
}

TEST_F(FakeSdk, InformationRefusals) {
  replies(kInfoReply + "\\n");
  fs::path jpeg = dir / "a.jpg";
  fixtures::write_file(jpeg, {1, 2});
  // With a helper in place the file type decides; the same JPEG with no helper folder below
  // answers the missing SDK, so that check comes first.
  EXPECT_EQ(query_nikon_info(jpeg).error(), std::string(texts::kNotNikonRaw));
  // Error 2 is ENOENT, the system's code for a file that does not exist.
  EXPECT_NE(query_nikon_info(dir / "missing.nef").error().find("os error 2"), std::string::npos);
  replace_nikon_sdk_dir_for_tests(dir / "nowhere");
  EXPECT_EQ(query_nikon_info(jpeg).error(), std::string(texts::kNikonSdkMissing));
  // Failures are not cached.
  script("echo boom >&2\nexit 1");
  fs::path raw = dir / "b.nrw";
  fixtures::write_file(raw, {1});
  EXPECT_FALSE(query_nikon_info(raw));
  replies(kInfoReply + "\\n");
  EXPECT_TRUE(query_nikon_info(raw));
}

// Orientations 5 to 8 include a quarter turn, so the helper's 6048 x 4024 is answered as 4024 x
// 6048. Orientation 3 is a half turn and keeps the sides as they are.
TEST_F(FakeSdk, FullSizeTurnsPortraitsByTheirOrientation) {
  replies(kInfoReply + "\\n");
  struct Case {
    uint16_t orientation;
    uint32_t w, h;
  } cases[] = {{1, 6048, 4024}, {3, 6048, 4024}, {5, 4024, 6048}, {6, 4024, 6048}, {8, 4024, 6048}};
  for (const auto& c : cases) {
    auto size = nikon_full_size(nef("o" + std::to_string(c.orientation) + ".nef", c.orientation));
    ASSERT_TRUE(size) << size.error();
    EXPECT_EQ(size->first, c.w) << c.orientation;
    EXPECT_EQ(size->second, c.h) << c.orientation;
  }
  fs::path no_exif = dir / "plain.nef";
  fixtures::write_file(no_exif, fixtures::Bytes(64, 0));
  // The script would answer a size for this file too, so the refusal comes from reading the file
  // itself.
  EXPECT_EQ(nikon_full_size(no_exif).error().rfind(std::string(texts::kCropSizeUnreadable), 0), 0u);
  // The byte 0xFF never occurs in UTF-8, so this path cannot be expressed as text.
  EXPECT_EQ(nikon_full_size(fs::path(std::string("/tmp/\xff.nef"))).error(), std::string(texts::kPathNotUtf8));
  // Only the two sizes are printed, and the answer is still the bad size rather than a bad reply,
  // so the lists are not needed here.
  replies(R"({"width":0,"height":5}\n)");
  EXPECT_EQ(nikon_full_size(nef("z.nef")).error(), std::string(texts::kNikonBadSize));
}

// A fake render: a pixel file of the size it replies, optionally with extra
// or missing bytes.
std::string fake_render(uint32_t w, uint32_t h, int delta8 = 0, int delta16 = 0) {
  // $1 is the command and $3 the pixel file. A pixel takes 3 bytes, or 6 at 16 bits, so 4 x 2
  // gives 24 or 48 bytes before the deltas. The 8-bit file starts with one red pixel, whose 3
  // bytes are taken off the zeros that follow: 3 + 21 = 24.
  return "case \"$1\" in\n"
         "render16) head -c " + std::to_string(w * h * 6 + delta16) + " /dev/zero > \"$3\";;\n"
         "*) printf '\\377\\000\\000' > \"$3\"; head -c " + std::to_string(w * h * 3 - 3 + delta8) + " /dev/zero >> \"$3\";;\n"
         "esac\nprintf '{\"width\":" + std::to_string(w) + ",\"height\":" + std::to_string(h) + "}\\n'";
}

TEST_F(FakeSdk, RendersAreCachedByFileHelperAndNormalisedSettings) {
  script(fake_render(4, 2));
  const fs::path raw = nef("a.nef");
  const uint64_t before = nikon_helper_runs();
  // Exposure 9 is limited to 5 and the unknown white balance 999 becomes 1. The key is built from
  // the corrected values, so the next request finds this render and starts no second run.
  auto first = render_nikon_raw(raw, NikonDevelop{.exposure = 9, .white_balance = 999}, true, false);
  ASSERT_TRUE(first) << first.error();
  auto same = render_nikon_raw(raw, NikonDevelop{.exposure = 5, .white_balance = 1}, true, false);
  ASSERT_TRUE(same);
  EXPECT_EQ(*first, *same);
  EXPECT_EQ(nikon_helper_runs() - before, 1u);
  EXPECT_EQ(first->filename().string().rfind("nikon-preview-", 0), 0u);
  EXPECT_EQ(first->parent_path(), dir / "xdg-cache/dev.local.lenscradle/lenscradle-cache");
  EXPECT_NE(log().find(sdk.string() + "|preview " + raw.string() + " "), std::string::npos) << log();
  // The settings come last, with the exposure first among them. The values logged are the
  // corrected ones, not 9 and 999.
  EXPECT_NE(log().find(" 5 1 1 1 1\n"), std::string::npos) << log();

  auto full = render_nikon_raw(raw, NikonDevelop{.exposure = 5}, false, false);
  auto sixteen = render_nikon_raw(raw, NikonDevelop{.exposure = 5}, true, true);
  ASSERT_TRUE(full && sixteen);
  // "nikon-preview-" has 14 characters, so this keeps the digits and the extension. The three
  // kinds of render share them and differ only in the prefix, and the 16-bit prefix is used even
  // when a preview is asked for.
  const std::string digits = first->filename().string().substr(14);
  EXPECT_EQ(full->filename().string(), "nikon-" + digits);
  EXPECT_EQ(sixteen->filename().string(), "nikon-16-" + digits);
  EXPECT_EQ(nikon_helper_runs() - before, 3u);
  EXPECT_EQ(testing::read_png(*sixteen).bit_depth, 16);
  // Only the finished renders remain in the cache folder.
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(first->parent_path())) files += e.path().extension() == ".png";
  EXPECT_EQ(files, 3u);
  // A pixel file or a half-written PNG left in the folder would show up here by its extension.
  for (const auto& e : fs::directory_iterator(first->parent_path()))
    EXPECT_EQ(e.path().extension(), ".png") << e.path();

  // A new helper renders again under a new name.
  script(fake_render(4, 2));
  auto again = render_nikon_raw(raw, NikonDevelop{.exposure = 5}, true, false);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *first);
}

// Surplus bytes are ignored at 8 bits: 29 bytes for a 4 x 2 picture still give 4 x 2. One byte too
// few is an error at either depth, 47 instead of 48 or 23 instead of 24.
TEST_F(FakeSdk, PixelFileLengths) {
  const fs::path raw = nef("a.nef");
  script(fake_render(4, 2, 5, 0));  // 8-bit with surplus bytes: accepted
  auto ok8 = render_nikon_raw(raw, NikonDevelop{}, false, false);
  ASSERT_TRUE(ok8) << ok8.error();
  codecs::Image img = testing::read_png(*ok8);
  EXPECT_EQ(img.width, 4u);
  EXPECT_EQ(img.height, 2u);

  script(fake_render(4, 2, 0, -1));  // 16-bit one byte short
  auto short16 = render_nikon_raw(raw, NikonDevelop{}, false, true);
  ASSERT_FALSE(short16);
  EXPECT_EQ(short16.error(), std::string(texts::kNikon16BadLength));
  script(fake_render(4, 2, -1, 0));  // 8-bit one byte short
  auto short8 = render_nikon_raw(raw, NikonDevelop{.exposure = 1}, false, false);
  ASSERT_FALSE(short8);
  EXPECT_EQ(short8.error(), std::string(texts::kNikon8BadLength));
  // The failed renders must leave nothing in the cache folder, so the one good render is its only
  // entry.
  for (const auto& e : fs::directory_iterator(ok8->parent_path()))
    EXPECT_EQ(e.path(), *ok8) << "left behind: " << e.path();
}

TEST_F(FakeSdk, PortraitRendersAreTurnedBackToTheStoredOrientation) {
  script(fake_render(2, 4));  // upright delivery, red top-left
  struct Case {
    uint16_t orientation;
    // For orientation 6 the upright 2 x 4 picture is turned a quarter anticlockwise, which takes
    // its top-left pixel to the bottom left, (0, 1). Orientation 8 turns it clockwise, to the top
    // right of 4 x 2, (3, 0). Orientations 1 and 3 are left as delivered.
    uint32_t w, h, red_x, red_y;
  } cases[] = {{1, 2, 4, 0, 0}, {3, 2, 4, 0, 0}, {6, 4, 2, 0, 1}, {8, 4, 2, 3, 0}};
  for (const auto& c : cases) {
    auto path = render_nikon_raw(nef("o" + std::to_string(c.orientation) + ".nef", c.orientation), {}, true, false);
    ASSERT_TRUE(path) << path.error();
    codecs::Image img = testing::read_png(*path);
    ASSERT_EQ(img.width, c.w) << c.orientation;
    ASSERT_EQ(img.height, c.h) << c.orientation;
    // Three bytes a pixel, row by row: for orientation 6 the index is (1 * 4 + 0) * 3 = 12, the
    // red byte of the second row's first pixel.
    EXPECT_EQ(img.pixels[(size_t(c.red_y) * img.width + c.red_x) * 3], 255) << c.orientation;
  }
  // An orientation outside 1..8 is refused before anything is written.
  auto bad = render_nikon_raw(nef("o9.nef", 9), {}, true, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), std::string(texts::kBadOrientation));
}

// The Nikon settings go into the render, so the returned sidecar has a default development;
// otherwise the edits would be applied a second time. The geometry and the rating are not part of
// the render and pass through unchanged.
TEST_F(FakeSdk, DevelopSourceOfANefIsTheRenderWithANeutralDevelopment) {
  script(fake_render(4, 2));
  Sidecar s;
  s.develop.exposure = 1.5f;
  s.develop.tone_profile = "vivid";
  s.develop.nikon = NikonDevelop{.exposure = 1, .picture_control = 5};
  s.transform.orientation_rotation = 90;
  s.rating = 4;
  auto src = develop_source_image(nef("a.nef"), s);
  ASSERT_TRUE(src) << src.error();
  EXPECT_EQ(src->first.filename().string().rfind("nikon-", 0), 0u);
  // The prefix checked above also fits a preview's name, so the full-size render needs this second
  // check.
  EXPECT_EQ(src->first.filename().string().find("preview"), std::string::npos);
  EXPECT_EQ(src->second.develop, Develop{});
  EXPECT_EQ(src->second.transform.orientation_rotation, 90);
  EXPECT_EQ(src->second.rating, 4);
  EXPECT_NE(log().find("|render " + (dir / "a.nef").string() + " " ), std::string::npos);
  // Picture control 5 is the third of the five settings, after the exposure and the white balance.
  EXPECT_NE(log().find(" 1 1 5 1 1\n"), std::string::npos) << log();
}

// The text is the shortest that reads back as the same float: 0.3f gives "0.3", while a third
// needs eight digits. Small values stay without an exponent, so -0.0001 is not written as -1e-04.
TEST(NikonKeys, ExposureArgumentIsShortestPlainDecimal) {
  struct Case {
    float v;
    const char* text;
  } cases[] = {{0, "0"}, {-1.5f, "-1.5"}, {0.3f, "0.3"}, {5, "5"}, {-0.0001f, "-0.0001"}, {1.0f / 3, "0.33333334"}};
  for (const auto& c : cases) EXPECT_EQ(exposure_argument(c.v), c.text);
}

TEST(NikonKeys, RenderKeyCoversPathTimesAndSettings) {
  // The two times differ only in their second field, by one, so the key must cover the finer part
  // as well.
  const FileTime t1{100, 5}, t2{100, 6};
  const std::string base = nikon_render_key("/p/a.nef", NikonDevelop{}, t1, t1);
  EXPECT_EQ(base.size(), std::string("nikon-0123456789abcdef.png").size());
  EXPECT_EQ(base, nikon_render_key("/p/a.nef", NikonDevelop{}, t1, t1));
  // The path is compared byte by byte, so a change of case alone gives another key.
  EXPECT_NE(base, nikon_render_key("/p/a.NEF", NikonDevelop{}, t1, t1));
  EXPECT_NE(base, nikon_render_key("/p/a.nef", NikonDevelop{}, t2, t1));
  EXPECT_NE(base, nikon_render_key("/p/a.nef", NikonDevelop{}, t1, t2));
  EXPECT_NE(base, nikon_render_key("/p/a.nef", NikonDevelop{.noise_reduction = 2}, t1, t1));
}

// A file that can be read but names no orientation counts as 1, upright. Only a file that cannot
// be opened is an error.
TEST(NikonKeys, ExifOrientation) {
  testing::ScratchDir dir;
  fs::path none = dir / "none.nef";
  fixtures::write_file(none, fixtures::Bytes(32, 7));
  EXPECT_EQ(read_exif_orientation(none).value(), 1);
  fs::path untagged = testing::write_nikon_raw(dir / "u.nef", {.width = 8, .height = 6, .with_exif = false});
  EXPECT_EQ(read_exif_orientation(untagged).value(), 1);
  fs::path six = testing::write_nikon_raw(dir / "six.nef", {.width = 8, .height = 6, .orientation = 6});
  EXPECT_EQ(read_exif_orientation(six).value(), 6);
  EXPECT_FALSE(read_exif_orientation(dir / "missing.nef"));
}

}  // namespace
}  // namespace tarvilo
