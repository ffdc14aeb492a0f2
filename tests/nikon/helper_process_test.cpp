// The helper program as a real process over the stand-in kit: exit codes,
// messages, exact reply bytes and pixel files, with the kit's fault
// injection driving the edge cases.
#include <gtest/gtest.h>

#include "nikon_test_util.h"

namespace tarvilo {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using testing::run_process;
using Env = std::map<std::string, std::string>;

// Members initialise in declaration order, so dir must stay above nef, whose initialiser writes
// the raw file into that directory.
struct Helper : ::testing::Test {
  testing::ScratchDir dir{"tarvilo-helper-"};
  fs::path nef = testing::write_nikon_raw(dir / "a.nef", {.width = 300, .height = 200});

  // An empty raw path selects the fixture's own 300x200 file. The third argument is the pixel
  // output path, left empty because "info" answers only on standard output.
  ProcessResult info(const Env& env = {}, const fs::path& raw = {}) {
    return run_process(testing::real_helper(), {"info", (raw.empty() ? nef : raw).string(), "", testing::real_profile().string()}, env);
  }
  // Builds the nine-argument form: word, raw, output and profile, then five values in the order
  // exposure, white balance, Picture Control, noise reduction, Active D-Lighting. A values list of
  // another length changes the argument count and so tests something else.
  ProcessResult render(const std::string& word, const std::vector<std::string>& values, const Env& env = {},
                       const fs::path& out = {}) {
    std::vector<std::string> args{word, nef.string(), (out.empty() ? dir / "px.rgb" : out).string(),
                                  testing::real_profile().string()};
    args.insert(args.end(), values.begin(), values.end());
    return run_process(testing::real_helper(), args, env);
  }
  // Exposure 0 followed by four codes of 1, where 1 keeps what the camera recorded.
  const std::vector<std::string> as_shot{"0", "1", "1", "1", "1"};
};

// Compared byte for byte, so the order counts as well as the members. Each list starts with the
// as-shot code 1, and the white balances follow in the order the helper tries them. Picture
// Controls skip from 30 to 32, which is why 31 serves as the unknown one in the failure table.
const std::string kFullInfoLists =
    "\"pictureControls\":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,32,"
    "1158,1171,1223,1620,1621],\"whiteBalances\":[1,4096,256,512,514,513,1280],\"noiseReductions\":[1,0,4,2,3],"
    "\"activeDLightings\":[1,2,3,4,5,6,7]";

TEST_F(Helper, ArgumentCountsOtherThanFourOrNineExitWithTwo) {
  // The counts 3, 5, 8 and 10 sit directly beside the accepted 4 and 9, so a range check in place
  // of two exact counts would fail here.
  for (size_t n : {0, 1, 3, 5, 8, 10}) {
    std::vector<std::string> args(n, "x");
    ProcessResult r = run_process(testing::real_helper(), args);
    EXPECT_EQ(r.exit_code, 2) << n;
    EXPECT_EQ(r.err, "引数が不正です\n") << n;
    EXPECT_EQ(r.out, "") << n;
  }
}

TEST_F(Helper, InfoReplyBytesAreExact) {
  ProcessResult r = info();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"exposure\":true," + kFullInfoLists + ",\"width\":300,\"height\":200}\n");
  EXPECT_EQ(r.err, "");
}

// The five surplus values are not numbers, yet the call succeeds: "info" must not parse them. The
// profile path is empty too, so this word does not depend on it.
TEST_F(Helper, InfoWithNineArgumentsIgnoresTheRest) {
  ProcessResult r = run_process(testing::real_helper(), {"info", nef.string(), "", "", "x", "y", "z", "w", "v"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\"width\":300,\"height\":200}"), std::string::npos);
}

// With the capability flags at 0 the helper still lists code 1 in every category, because as-shot
// needs no support from the kit.
TEST_F(Helper, FlagsClearedListOnlyAsShot) {
  ProcessResult r = info({{"TARVILO_IMGSDK_FLAGS", "0"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\"exposure\":false,\"pictureControls\":[1],\"whiteBalances\":[1],\"noiseReductions\":[1],"
            "\"activeDLightings\":[1],\"width\":300,\"height\":200}\n");
}

TEST_F(Helper, RefusedCandidatesAreLeftOut) {
  // Entries are separated by commas and narrow from left to right: call number, then mode or
  // setting id, then code. So 24/512 refuses only white balance 512, and 272/32/4 only noise
  // reduction 4. An optional =N sets the code returned; without it the refusal returns 16.
  ProcessResult r = info({{"TARVILO_IMGSDK_REFUSE", "24/512,272/32/4,272/8192/7"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\"whiteBalances\":[1,4096,256,514,513,1280]"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"noiseReductions\":[1,0,2,3]"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"activeDLightings\":[1,2,3,4,5,6]"), std::string::npos) << r.out;
}

// The same refusal that merely shortens a list in "info" is fatal in a render, and the injected 21
// must reach the message unchanged.
TEST_F(Helper, ARefusedWhiteBalanceFailsARender) {
  ProcessResult r = render("render", {"0", "512", "1", "1", "1"}, {{"TARVILO_IMGSDK_REFUSE", "24/512=21"}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "ホワイトバランス (SDK code 21)\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(Helper, ACodeOfOneNeverReachesTheKit) {
  // Every white-balance, NR, ADL and Picture Control setting is refused;
  // as-shot codes still render.
  ProcessResult r = render("preview", as_shot, {{"TARVILO_IMGSDK_REFUSE", "272/8,272/32,272/8192,272/64,24"}});
  // Exit 0 is the evidence: had a code of 1 been passed on, one of these refusals would have ended
  // the run with exit 1.
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

struct Failing {
  // Labels the row in assertion output; the helper never sees it.
  const char* name;
  std::string word;
  // Left empty, the row runs in the four-argument form; otherwise these are the five render
  // values.
  std::vector<std::string> values;
  Env env;
  // Holds the text without its line end, which the loop adds before comparing.
  std::string message;
};

TEST_F(Helper, FailuresAnswerTheirMessageAndExitOne) {
  // Rows with an empty environment fail on their arguments alone; the others inject one fault
  // each. A negative code counts as unconvertible, while twenty nines, too large for 64 bits, are
  // out of range. White balance 3 and Picture Control 31 parse correctly and are turned down by
  // the kit with code 5. The last two rows pair a known word with the wrong argument count, which
  // is answered like an unknown word.
  const std::vector<Failing> cases = {
      {"exposure above 5", "render", {"5.0001", "1", "1", "1", "1"}, {}, "露出補正範囲外"},
      {"exposure nan", "render", {"nan", "1", "1", "1", "1"}, {}, "露出補正範囲外"},
      {"exposure inf", "render", {"inf", "1", "1", "1", "1"}, {}, "露出補正範囲外"},
      {"exposure not a number", "render", {"abc", "1", "1", "1", "1"}, {}, "数値に変換できません: abc"},
      {"negative code", "render", {"0", "-1", "1", "1", "1"}, {}, "数値に変換できません: -1"},
      {"huge code", "render", {"0", "99999999999999999999", "1", "1", "1"}, {}, "数値が範囲外です: 99999999999999999999"},
      {"unknown white balance", "render", {"0", "3", "1", "1", "1"}, {}, "ホワイトバランス (SDK code 5)"},
      {"unknown picture control", "render", {"0", "1", "31", "1", "1"}, {}, "Picture Control (SDK code 5)"},
      {"noise reduction refused", "render", {"0", "1", "1", "2", "1"}, {{"TARVILO_IMGSDK_REFUSE", "272/32"}}, "ノイズ低減 (SDK code 16)"},
      {"adl refused", "render", {"0", "1", "1", "1", "3"}, {{"TARVILO_IMGSDK_REFUSE", "272/8192/3=9"}}, "アクティブD-ライティング (SDK code 9)"},
      {"exposure refused", "render", {"1", "1", "1", "1", "1"}, {{"TARVILO_IMGSDK_REFUSE", "272/4"}}, "露出補正 (SDK code 16)"},
      {"quality refused", "preview", {"0", "1", "1", "1", "1"}, {{"TARVILO_IMGSDK_REFUSE", "272/2"}}, "高画質設定 (SDK code 16)"},
      {"kit refuses to open", "render", {"0", "1", "1", "1", "1"}, {{"TARVILO_IMGSDK_REFUSE", "1=7"}}, "SDK初期化 (SDK code 7)"},
      {"reset refused", "render", {"0", "1", "1", "1", "1"}, {{"TARVILO_IMGSDK_REFUSE", "272/1"}}, "撮影時設定 (SDK code 16)"},
      {"capabilities refused", "render", {"0", "1", "1", "1", "1"}, {{"TARVILO_IMGSDK_REFUSE", "16"}}, "対応機能取得 (SDK code 16)"},
      {"profile refused", "render", {"0", "1", "1", "1", "1"}, {{"TARVILO_IMGSDK_REFUSE", "279"}}, "sRGB設定 (SDK code 16)"},
      {"depth kept at 8 bits", "render16", {"0", "1", "1", "1", "1"}, {{"TARVILO_IMGSDK_DEPTH", "1"}}, "指定したビット深度で現像できません"},
      {"colour format", "render", {"0", "1", "1", "1", "1"}, {{"TARVILO_IMGSDK_FORMAT", "33"}}, "未対応の画像寸法または色形式"},
      {"size too large", "render", {"0", "1", "1", "1", "1"}, {{"TARVILO_IMGSDK_FULL_SIZE", "32768x10"}}, "未対応の画像寸法または色形式"},
      {"short delivery", "render", {"0", "1", "1", "1", "1"}, {{"TARVILO_IMGSDK_SHORT", "1"}}, "現像データ長不一致"},
      {"development refused", "render", {"0", "1", "1", "1", "1"}, {{"TARVILO_IMGSDK_REFUSE", "18=77"}}, "RAW現像 (SDK code 77)"},
      {"info refused", "info", {}, {{"TARVILO_IMGSDK_REFUSE", "17"}}, "画像情報取得 (SDK code 16)"},
      {"picture control list refused", "info", {}, {{"TARVILO_IMGSDK_REFUSE", "128"}}, "Picture Control一覧取得 (SDK code 16)"},
      {"auto wb with nine arguments", "nksc-auto-wb", {"0", "1", "1", "1", "1"}, {}, "不明な操作です"},
      {"render with four arguments", "render", {}, {}, "不明な操作です"},
  };
  for (const auto& c : cases) {
    ProcessResult r = c.word == "info" || c.values.empty()
                          ? run_process(testing::real_helper(), {c.word, nef.string(), "", testing::real_profile().string()}, c.env)
                          : render(c.word, c.values, c.env);
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_EQ(r.err, c.message + "\n") << c.name;
    // A failure before the reply must leave standard output empty, so a caller never receives half
    // an answer.
    EXPECT_EQ(r.out, "") << c.name;
  }
}

// Pins the order of checks: the raw is opened before the word is examined, so a three-byte file
// yields the opening error and not the unknown-operation message.
TEST_F(Helper, AnUnknownWordOnAnUnreadableFileFailsOpeningFirst) {
  fs::path bad = dir / "bad.nef";
  fixtures::write_file(bad, {1, 2, 3});
  ProcessResult r = run_process(testing::real_helper(), {"bogus", bad.string(), "", ""});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "RAW読み込み (SDK code 4)\n");
}

TEST_F(Helper, ExposureLimitsAreAccepted) {
  // Both limits are inclusive. The third value shows that leading blanks and trailing text are
  // tolerated once a number has been read, unlike "abc", which has no number at all.
  for (const char* ev : {"5", "-5", " 2.5junk", "0"}) {
    ProcessResult r = render("preview", {ev, "1", "1", "1", "1"});
    EXPECT_EQ(r.exit_code, 0) << ev << ": " << r.err;
  }
}

TEST_F(Helper, PixelFilesHoldExactlyWidthTimesHeightSamples) {
  struct Case {
    const char* word;
    uint32_t w, h;
    size_t bytes_per_sample;
  } cases[] = {{"render", 300, 200, 1}, {"render16", 300, 200, 2}, {"preview", 150, 100, 1}};
  for (const auto& c : cases) {
    fs::path out = dir / (std::string(c.word) + ".rgb");
    ProcessResult r = render(c.word, as_shot, {}, out);
    ASSERT_EQ(r.exit_code, 0) << c.word << ": " << r.err;
    EXPECT_EQ(r.out, "{\"width\":" + std::to_string(c.w) + ",\"height\":" + std::to_string(c.h) + "}\n") << c.word;
    // Three samples per pixel with no header or row padding: 300 * 200 * 3 gives 180000 bytes for
    // "render", twice that for "render16", and 150 * 100 * 3 = 45000 for "preview".
    EXPECT_EQ(testing::file_size(out), size_t(c.w) * c.h * 3 * c.bytes_per_sample) << c.word;
  }
}

TEST_F(Helper, PreviewScalingNeverExceedsHalf) {
  struct Case {
    const char* size;
    uint32_t w, h;
  } cases[] = {{"6048x4024", 2048, 1362}, {"3000x2000", 1500, 1000}, {"1x1", 1, 1}, {"127x3", 63, 1}};
  for (const auto& c : cases) {
    fs::path out = dir / "p.rgb";
    // The override changes the size the kit reports, so large and tiny images are covered while
    // the raw on disk stays 300x200.
    ProcessResult r = render("preview", as_shot, {{"TARVILO_IMGSDK_FULL_SIZE", c.size}}, out);
    ASSERT_EQ(r.exit_code, 0) << c.size << ": " << r.err;
    EXPECT_EQ(r.out, "{\"width\":" + std::to_string(c.w) + ",\"height\":" + std::to_string(c.h) + "}\n") << c.size;
    EXPECT_EQ(testing::file_size(out), size_t(c.w) * c.h * 3) << c.size;
  }
}

// A temperature must be above 0 and at most 50000, and a tint of 12 passes where 12.5 and infinity
// fail. The 0.00001 row fixes the number format: 17 significant digits with trailing zeros
// dropped, which exposes the binary rounding as 1.0000000000000001e-05.
TEST_F(Helper, AutomaticWhiteBalanceBounds) {
  struct Case {
    const char* injected;
    int exit;
    const char* out;
  } cases[] = {
      {"50000,12", 0, "{\"colorTemperature\":50000,\"tint\":12}\n"},
      {"5000,-3.5", 0, "{\"colorTemperature\":5000,\"tint\":-3.5}\n"},
      {"4800,0.00001", 0, "{\"colorTemperature\":4800,\"tint\":1.0000000000000001e-05}\n"},
      {"50001,0", 1, ""},
      {"0,0", 1, ""},
      {"-5,0", 1, ""},
      {"6000,12.5", 1, ""},
      {"6000,inf", 1, ""},
  };
  for (const auto& c : cases) {
    ProcessResult r = run_process(testing::real_helper(), {"nksc-auto-wb", nef.string(), "", ""},
                                  {{"TARVILO_IMGSDK_AUTO_WB", c.injected}});
    EXPECT_EQ(r.exit_code, c.exit) << c.injected;
    EXPECT_EQ(r.out, c.out) << c.injected;
    if (c.exit) {
      EXPECT_EQ(r.err, "自動WBの計算結果が不正です\n") << c.injected;
    }
  }
}

TEST_F(Helper, AutomaticWhiteBalanceIsMeasured) {
  // Nothing is injected here, so the answer comes from the pixels and only a plausible range can
  // be asserted.
  ProcessResult r = run_process(testing::real_helper(), {"nksc-auto-wb", nef.string(), "", ""});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  long t = 0;
  double tint = 99;
  // The comma must follow the integer directly, so a temperature printed with a fraction would
  // stop the scan at one field and fail.
  ASSERT_EQ(std::sscanf(r.out.c_str(), "{\"colorTemperature\":%ld,\"tint\":%lf}", &t, &tint), 2) << r.out;
  EXPECT_GE(t, 2000);
  EXPECT_LE(t, 12000);
  EXPECT_LE(std::abs(tint), 12.0);
}

// Call 4 closes the session after the reply has been written. Standard output can therefore hold a
// complete reply although the run failed, and callers must go by the exit code.
TEST_F(Helper, AClosingFailureKeepsTheReplyAndExitsOne) {
  ProcessResult r = info({{"TARVILO_IMGSDK_REFUSE", "4"}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "セッション終了 (SDK code 16)\n");
  EXPECT_NE(r.out.find("\"width\":300"), std::string::npos);
}

// The helper does not create missing parent folders for its output.
TEST_F(Helper, APixelFileInAMissingFolderFailsAfterDevelopment) {
  ProcessResult r = render("render", as_shot, {}, dir / "missing" / "px.rgb");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "現像出力を作成できません\n");
}

TEST_F(Helper, AProfilePathOf1024BytesIsRefused) {
  // The path names no real file, so the length message also shows that the length is checked
  // before the kit gets to try the profile.
  std::vector<std::string> args{"render", nef.string(), (dir / "px.rgb").string(), std::string(1024, 'p')};
  args.insert(args.end(), as_shot.begin(), as_shot.end());
  ProcessResult r = run_process(testing::real_helper(), args);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "プロファイルのパスが長すぎます\n");
}

TEST_F(Helper, AMissingKitIsTheLoadersText) {
  // Only the executable is copied into this folder, so the library it looks for is absent. The
  // loader words its own message, hence the search for the library name instead of an exact match.
  fs::path bundle = dir / "SdkRunner.app/Contents/MacOS";
  fs::create_directories(bundle);
  fs::copy_file(testing::real_helper(), bundle / "sdkrunner");
  fs::permissions(bundle / "sdkrunner", fs::perms::owner_all);
  ProcessResult r = run_process(bundle / "sdkrunner", {"info", nef.string(), "", ""});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("libImgSDK.so"), std::string::npos) << r.err;
}

// A portrait photo (orientation 6): "info" reports the stored size, a render
// arrives upright with the top-left marker of the scene top-left.
TEST_F(Helper, PortraitsInfoIsStoredAndRendersAreUpright) {
  // The sizes given here are the upright ones; orientation 6 means the sensor data lies on its
  // side, stored as 300x200.
  fs::path portrait = testing::write_nikon_raw(dir / "p.nef", {.width = 200, .height = 300, .orientation = 6});
  ProcessResult i = info({}, portrait);
  ASSERT_EQ(i.exit_code, 0) << i.err;
  EXPECT_NE(i.out.find("\"width\":300,\"height\":200}"), std::string::npos) << i.out;

  fs::path out = dir / "p.rgb";
  // Called directly because the fixture's render() always passes its own landscape raw.
  ProcessResult r = run_process(testing::real_helper(),
                                {"render", portrait.string(), out.string(), testing::real_profile().string(), "0", "1",
                                 "1", "1", "1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"width\":200,\"height\":300}\n");
  // The pixel file has no header, so the dimensions must be supplied by hand before regions can be
  // averaged.
  codecs::Image img;
  img.width = 200;
  img.height = 300;
  img.channels = 3;
  const std::string px = testing::read_text(out);
  img.pixels.assign(px.begin(), px.end());
  const double marker = testing::mean_of(img, 0.02, 0.02, 0.2, 0.2).luma();
  // Compares the marker with the top-right and bottom-left patches. A wrong turn or a mirror image
  // moves the marker to another corner, and the 40-level margin then fails.
  for (auto [x, y] : {std::pair{0.8, 0.02}, {0.02, 0.8}})
    EXPECT_GT(marker, testing::mean_of(img, x, y, x + 0.18, y + 0.18).luma() + 40);
}

}  // namespace
}  // namespace tarvilo

namespace tarvilo {
namespace {

// The exact calls the helper makes, as the kit's trace records them.
struct Trace : Helper {
  fs::path log = dir / "trace.txt";
  std::vector<std::string> calls(const std::vector<std::string>& args, Env env = {}) {
    // One test may call this several times in the same folder; removing the log keeps lines of an
    // earlier run out of the result.
    fs::remove(log);
    env["TARVILO_IMGSDK_TRACE"] = log.string();
    ProcessResult r = run_process(testing::real_helper(), args, env);
    // A fatal ASSERT needs a function returning void, so a failed run is recorded here and the
    // lines are still returned.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> lines;
    std::istringstream in(testing::read_text(log));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The opening every traced run shares: 1 initialises the kit, 3 opens the raw, 272 with id 1
  // resets to the as-shot settings and 16 fetches the capabilities. "-> 0" is the success result.
  static std::vector<std::string> start(bool info) {
    return {"1 -> 0", std::string("3 info=") + (info ? "1" : "0") + " -> 0", "272 id=1 value=1 -> 0", "16 -> 0"};
  }
  static void append(std::vector<std::string>& to, const std::vector<std::string>& more) {
    to.insert(to.end(), more.begin(), more.end());
  }
};

TEST_F(Trace, InfoAsksEveryCandidateAfterAReset) {
  std::vector<std::string> want = start(true);
  append(want, {"17 300x200 depth=1 -> 0", "128 -> 0", "128 -> 0"});
  // Each candidate is tried after a fresh reset, so one trial cannot influence the next. White
  // balance takes two calls, 24 for the mode and then setting 8, and both must succeed. Code 1 is
  // listed without a trial.
  for (int mode : {4096, 256, 512, 514, 513, 1280})
    append(want, {"272 id=1 value=1 -> 0", "24 mode=" + std::to_string(mode) + " -> 0",
                  "272 id=8 code=" + std::to_string(mode) + " -> 0"});
  for (int code : {0, 4, 2, 3}) append(want, {"272 id=1 value=1 -> 0", "272 id=32 code=" + std::to_string(code) + " -> 0"});
  for (int code : {2, 3, 4, 5, 6, 7})
    append(want, {"272 id=1 value=1 -> 0", "272 id=8192 code=" + std::to_string(code) + " -> 0"});
  append(want, {"4 -> 0", "2 -> 0"});
  // Whole-list equality: a missing, extra or reordered call fails. The list has 47 entries: 4
  // opening, 3 queries, 18 for white balance, 8 for noise reduction, 12 for Active D-Lighting and
  // 2 closing.
  EXPECT_EQ(calls({"info", nef.string(), "", testing::real_profile().string()}), want);
}

TEST_F(Trace, RenderSetsItsValuesInOrder) {
  std::vector<std::string> want = start(false);
  // Quality comes first, then the five values in argument order, then the profile. Size and depth
  // are queried again after 273 requests depth 2, so the second 17 shows what the kit really
  // adopted. The rectangle gives height before width, and 300 * 200 * 3 * 2 makes 360000 bytes.
  append(want, {"272 id=2 code=1 -> 0", "272 id=4 ev=1.5 -> 0", "24 mode=256 -> 0", "272 id=8 code=256 -> 0",
                "272 id=64 code=5 -> 0", "272 id=32 code=2 -> 0", "272 id=8192 code=3 -> 0", "279 -> 0",
                "17 300x200 depth=1 -> 0", "273 300x200 depth=2 -> 0", "17 300x200 depth=2 -> 0",
                "18 rect=0,0,200,300 bytes=360000 -> 0", "4 -> 0", "2 -> 0"});
  EXPECT_EQ(calls({"render16", nef.string(), (dir / "px").string(), testing::real_profile().string(), "1.5", "256",
                   "5", "2", "3"}),
            want);
}

TEST_F(Trace, PreviewAndAutomaticWhiteBalanceScaleTheirRequests) {
  struct Case {
    std::string word, full, asked;
  } cases[] = {{"preview", "6048x4024", "2048x1362"}, {"preview", "3000x2000", "1500x1000"},
               {"nksc-auto-wb", "6048x4024", "64x42"}, {"nksc-auto-wb", "127x3", "63x1"}};
  for (const auto& c : cases) {
    std::vector<std::string> args{c.word, nef.string(), (dir / "px").string(), testing::real_profile().string()};
    if (c.word == "preview") args.insert(args.end(), {"0", "1", "1", "1", "1"});
    // The fixed 5000,0 answer keeps the automatic white balance run at exit 0, which calls()
    // expects, whatever the tiny image would measure.
    const auto got = calls(args, {{"TARVILO_IMGSDK_FULL_SIZE", c.full}, {"TARVILO_IMGSDK_AUTO_WB", "5000,0"}});
    const std::string set = "273 " + c.asked + " depth=1 -> 0";
    EXPECT_NE(std::find(got.begin(), got.end(), set), got.end()) << c.word << " " << c.full;
    // Both reduced-size operations ask for quality 3, whereas the full render asks for 1.
    const bool quality_three = std::find(got.begin(), got.end(), "272 id=2 code=3 -> 0") != got.end();
    EXPECT_TRUE(quality_three) << c.word;
  }
}

TEST_F(Trace, WithoutTheQualityFlagNoQualityIsSet) {
  for (const char* word : {"render", "preview", "nksc-auto-wb"}) {
    std::vector<std::string> args{word, nef.string(), (dir / "px").string(), testing::real_profile().string()};
    if (std::string_view(word) != "nksc-auto-wb") args.insert(args.end(), {"0", "1", "1", "1", "1"});
    const auto got = calls(args, {{"TARVILO_IMGSDK_FLAGS", "0"}, {"TARVILO_IMGSDK_AUTO_WB", "5000,0"}});
    // The space after the 2 ends the id, so only setting 2 matches and not a longer id starting
    // with that digit.
    for (const auto& line : got) EXPECT_EQ(line.find("272 id=2 "), std::string::npos) << word << ": " << line;
  }
}

}  // namespace
}  // namespace tarvilo

#include <lcms2.h>

namespace tarvilo {
namespace {

// The profile of argument 4 decides the pixels: a linear-light profile gives
// darker mid-tones than the kit's sRGB profile.
TEST_F(Helper, TheOutputProfileIsHonoured) {
  const fs::path linear = dir / "linear.icm";
  cmsCIExyY white;
  cmsWhitePointFromTemp(&white, 6504);
  const cmsCIExyYTRIPLE primaries{{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};
  // Gamma 1.0 stores light unchanged. With the usual sRGB primaries and white point, the tone
  // curve is what sets this profile apart: linear light of 0.2 becomes 51 of 255 here but about
  // 124 in sRGB.
  cmsToneCurve* curve = cmsBuildGamma(nullptr, 1.0);
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE p = cmsCreateRGBProfile(&white, &primaries, curves);
  ASSERT_TRUE(cmsSaveProfileToFile(p, linear.c_str()));
  cmsCloseProfile(p);
  // The array holds one pointer three times, so the curve is freed once, after the profile has
  // been saved and closed.
  cmsFreeToneCurve(curve);
  auto mean = [&](const fs::path& profile) {
    const fs::path out = dir / "px.rgb";
    ProcessResult r = run_process(testing::real_helper(), {"preview", nef.string(), out.string(), profile.string(),
                                                           "0", "1", "1", "1", "1"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string px = testing::read_text(out);
    double sum = 0;
    // Reading the bytes as unsigned matters: where plain char is signed, values above 127 would
    // count as negative and pull the mean down.
    for (unsigned char c : px) sum += c;
    return px.empty() ? 0.0 : sum / double(px.size());
  };
  const double srgb = mean(testing::real_profile()), lin = mean(linear);
  EXPECT_GT(srgb, lin + 30) << srgb << " vs " << lin;
  // This profile path is never created. Code 8 is the kit's own answer to it, distinct from the 16
  // of an injected refusal.
  ProcessResult bad = run_process(testing::real_helper(), {"preview", nef.string(), (dir / "px.rgb").string(),
                                                           (dir / "none.icm").string(), "0", "1", "1", "1", "1"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err, "sRGB設定 (SDK code 8)\n");
}

}  // namespace
}  // namespace tarvilo
