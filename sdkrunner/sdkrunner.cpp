// The Nikon helper: answers one request about one Nikon RAW file through the
// image kit's single entry point and ends. The protocol with the application
// (argument words, the one reply line, the pixel file, the messages on
// standard error and the exit codes) is fixed: the application's bridge
// parses exactly these bytes.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nkfl.h"

namespace {

using namespace nkfl;

// One failure of the run: its text is the line written to standard error.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// State of the whole run: load_kit sets entry and start sets session. The catch block in
// run_helper reads both to decide what still has to be closed; a session of 0 means none is open.
Entry entry = nullptr;
uint64_t session = 0;

// The kit answers 0 for success. wb, nr and adl hand their result back unchecked instead, so that
// info can take a refusal as "not offered" while render passes the same result here and fails.
void check(uint64_t result, const char* label) {
  if (result != 0) throw Failure(std::string(label) + " (SDK code " + std::to_string(result) + ")");
}

// Wraps a value record in the envelope that names the session and the parameter. The command sets
// the direction: kRawDevelopment applies the record, kGetRawDevelopmentParam fills it. The kit
// works on the caller's record through p.value, so what it writes is there after the return.
template <class T>
uint64_t parameter(uint64_t command, uint64_t id, T& record) {
  record.size = sizeof(T);
  auto p = zeroed<RawDevelopmentParam>();
  p.session = session;
  p.id = id;
  p.value = &record;
  return entry(command, &p);
}

// Puts the development parameters back to the as-shot set. start does this once, and info repeats
// it before each trial so that one accepted setting does not carry over into the next.
void reset() {
  auto r = zeroed<RawParameterSet>();
  r.value = kAsShot;
  check(parameter(kRawDevelopment, kParamRawParameterSet, r), "撮影時設定");
}

// For a mode other than as shot, the kit is first asked for the temperature belonging to that
// mode, which is then sent along with it. A refusal of that query is returned like a refusal of
// the mode itself.
uint64_t wb(uint64_t mode) {
  auto adj = zeroed<WbAdj>();
  adj.mode = mode;
  if (mode != kAsShot) {
    auto range = zeroed<ColorTempRangeParam>();
    range.session = session;
    range.mode = mode;
    if (uint64_t r = entry(kGetColorTempRange, &range); r != 0) return r;
    adj.temperature = range.temperature;
  }
  return parameter(kRawDevelopment, kParamWhiteBalance, adj);
}

uint64_t nr(uint64_t code) {
  auto r = zeroed<NoiseReduction>();
  r.code = code;
  return parameter(kRawDevelopment, kParamNoiseReduction, r);
}

uint64_t adl(uint64_t code) {
  auto r = zeroed<ActiveDLighting>();
  r.code = code;
  return parameter(kRawDevelopment, kParamActiveDLighting, r);
}

void set_quality(uint64_t quality, const char* label) {
  auto q = zeroed<RawQuality>();
  q.quality = quality;
  check(parameter(kRawDevelopment, kParamQuality, q), label);
}

// Builds one JSON member without surrounding braces: the name x with the values 1 and 4 gives
// "x":[1,4]. The name must be short enough for buf and need no escaping, as the fixed names in
// info are.
std::string array(const char* name, const std::vector<uint64_t>& values) {
  std::string out;
  char buf[64];
  std::snprintf(buf, sizeof buf, "\"%s\":[", name);
  out += buf;
  for (size_t i = 0; i < values.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%s%lu", i ? "," : "", static_cast<unsigned long>(values[i]));
    out += buf;
  }
  return out + "]";
}

// ---- Numbers of the command line --------------------------------------------

// Unsigned decimal: leading white space skipped, the longest run of digits
// taken, the rest ignored. Digits only: a sign is no number here, so "-1"
// fails instead of wrapping to the largest value.
uint64_t parse_code(const char* text) {
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  if (*p < '0' || *p > '9') throw Failure(std::string("数値に変換できません: ") + text);
  uint64_t v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    const uint64_t digit = uint64_t(*p - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. The largest value
    // is 18446744073709551615: with v at 1844674407370955161, a next digit of 5 passes and a 6 is
    // refused.
    if (v > (UINT64_MAX - digit) / 10) throw Failure(std::string("数値が範囲外です: ") + text);
    v = v * 10 + digit;
  }
  return v;
}

// Decimal floating point: leading white space skipped, the longest valid
// prefix (exponent, "inf" and "nan" included) taken, the rest ignored.
double parse_exposure(const char* text) {
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so an older ERANGE would
  // otherwise be blamed on this number.
  errno = 0;
  const double v = std::strtod(text, &end);
  if (end == text) throw Failure(std::string("数値に変換できません: ") + text);
  if (errno == ERANGE) throw Failure(std::string("数値が範囲外です: ") + text);
  // NaN compares false with both limits, so the range tests alone would let it through.
  if (!std::isfinite(v) || v < -5.0 || v > 5.0) throw Failure("露出補正範囲外");
  return v;
}

// ---- Loading the kit ---------------------------------------------------------

// The kit lies in the bundle's Frameworks folder, $ORIGIN/../Frameworks
// (the helper's run path also names it, for the companion libraries the kit
// loads itself). The path is built from the executable's own location rather
// than left to the loader's search: a loader search would also try
// LD_LIBRARY_PATH first, and an interposed dlopen (sanitizers) searches with
// the interposer's run path instead of ours.
std::string kit_path() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // A name without a slash makes dlopen use its own search; this is the fallback for when the link
  // cannot be read.
  if (ec) return "libImgSDK.so";
  // The first parent_path drops the file name, the second its folder: /opt/app/bin/helper leads to
  // /opt/app/Frameworks/libImgSDK.so.
  return (exe.parent_path().parent_path() / "Frameworks" / "libImgSDK.so").string();
}

void load_kit() {
  // RTLD_NOW resolves the kit's functions at once, so a missing one is reported here and not in
  // the middle of a development. The library is not closed again, because entry must stay callable
  // until the process ends.
  void* lib = dlopen(kit_path().c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = dlerror();
    throw Failure(why ? why : "libImgSDK.so");
  }
  entry = reinterpret_cast<Entry>(dlsym(lib, kEntryName));
  if (!entry) throw Failure("SDKの呼び出し口がありません");
}

// The process id in the name keeps helpers running at the same time from sharing a work file.
std::string work_file_path() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  return (dir / ("tarvilo-nikon-" + std::to_string(getpid()) + ".tmp")).string();
}

// ---- Requests ------------------------------------------------------------------

struct Run {
  int argc;
  char** argv;
  // Capability bits for the open file, set at the end of start. The requests test them before
  // using an optional setting.
  uint64_t flags = 0;
  // Filled by the request and printed by run_helper after the request has returned, so a request
  // that throws prints no reply line.
  std::string reply;
};

// Both sides scaled by s = min(0.5, limit / longer side), truncated, at
// least 1: what the analysis image and the preview ask of the kit.
void scale_down(ImageInfoParam& image, double limit) {
  // With a limit of 2048, 8192 x 4096 gives s = 0.25 and 2048 x 1024. For 3000 x 2000 the ratio
  // would be about 0.68, so 0.5 applies and the result is 1500 x 1000. The lower bound of 1 keeps
  // the short side of a very narrow image from becoming 0.
  const double s = std::min(0.5, limit / double(std::max(image.width, image.height)));
  image.width = std::max<uint64_t>(1, uint64_t(double(image.width) * s));
  image.height = std::max<uint64_t>(1, uint64_t(double(image.height) * s));
}

// Develops the whole image into a zero-filled buffer of `bytes`; answers the
// buffer and the count the kit says it delivered.
std::pair<std::vector<uint8_t>, uint64_t> image_data(const ImageInfoParam& image, size_t bytes, const char* label) {
  std::vector<uint8_t> pixels(bytes, 0);
  auto data = zeroed<ImageParam>();
  data.session = session;
  // The rectangle has 16-bit sides, so callers must limit width and height first:
  // auto_white_balance allows at most 64, render less than 32768.
  data.rect = Rect16{0, 0, uint16_t(image.height), uint16_t(image.width)};
  data.buffer_size = pixels.size();
  data.buffer = pixels.data();
  check(entry(kGetImageData, &data), label);
  return {std::move(pixels), data.buffer_size};
}

void info(Run& run) {
  auto image = zeroed<ImageInfoParam>();
  image.session = session;
  check(entry(kGetImageInfo, &image), "画像情報取得");
  // Each list begins with 1, the as-shot code, which is offered without a trial and for which
  // render makes no call.
  std::vector<uint64_t> pcs{1}, wbs{1}, nrs{1}, adls{1};
  if (run.flags & kCapPictureControl) {
    auto list = zeroed<PictureControlList>();
    list.session = session;
    check(entry(kGetPictureControlList, &list), "Picture Control一覧取得");
    // The first call, made without an array, fetches the count; the second fills the array. The
    // kit writes count again, so capacity remembers how many entries really fit.
    std::vector<uint64_t> items(list.count);
    const uint64_t capacity = list.count;
    list.items = items.data();
    list.count = 0;
    check(entry(kGetPictureControlList, &list), "Picture Control一覧取得");
    // Stops at the smaller of the reported count and the allocated size. Code 1 is left out
    // because pcs already starts with it.
    for (uint64_t i = 0; i < list.count && i < capacity; ++i)
      if (items[i] != 1) pcs.push_back(items[i]);
  }
  // The flag only opens the trials; a mode is listed if the kit accepts it when applied. A failing
  // reset ends the run, whereas a refused mode is just left out.
  if (run.flags & kCapWhiteBalance)
    for (uint64_t mode : {4096, 256, 512, 514, 513, 1280}) {
      reset();
      if (wb(mode) == 0) wbs.push_back(mode);
    }
  if (run.flags & kCapNoiseReduction)
    for (uint64_t code : {0, 4, 2, 3}) {
      reset();
      if (nr(code) == 0) nrs.push_back(code);
    }
  if (run.flags & kCapActiveDLighting)
    for (uint64_t code : {2, 3, 4, 5, 6, 7}) {
      reset();
      if (adl(code) == 0) adls.push_back(code);
    }
  char buf[128];
  std::snprintf(buf, sizeof buf, "{\"exposure\":%s,", (run.flags & kCapExposure) ? "true" : "false");
  run.reply = buf;
  run.reply += array("pictureControls", pcs) + "," + array("whiteBalances", wbs) + "," +
               array("noiseReductions", nrs) + "," + array("activeDLightings", adls);
  // The dimensions are those read at the start of info. This piece also closes the object and ends
  // the single reply line.
  std::snprintf(buf, sizeof buf, ",\"width\":%lu,\"height\":%lu}\n", static_cast<unsigned long>(image.width),
                static_cast<unsigned long>(image.height));
  run.reply += buf;
}

// Lets the kit work out its automatic white balance by developing a tiny image, then reads
// temperature and tint back. The order matters: the mode is selected first, the development runs
// next, and the values are read last.
void auto_white_balance(Run& run) {
  check(wb(kWbAuto), "自動ホワイトバランス");
  if (run.flags & kCapQuality) set_quality(3, "自動WB解析画質");
  auto image = zeroed<ImageInfoParam>();
  image.session = session;
  check(entry(kGetImageInfo, &image), "自動WB画像情報取得");
  if (image.width == 0 || image.height == 0) throw Failure("自動WB用の画像寸法が不正です");
  scale_down(image, 64.0);
  image.depth = kDepth8;
  check(entry(kSetImageInfo, &image), "自動WB解析寸法");
  // Read again because the kit may settle on something other than what was asked; the checks and
  // the buffer size below rest on its answer.
  check(entry(kGetImageInfo, &image), "自動WB解析情報");
  // This also bounds the buffer to 64 * 64 * 3 = 12288 bytes.
  if (image.width > 64 || image.height > 64 || image.format != kFormatRgb)
    throw Failure("自動WB用の色形式または寸法が不正です");
  (void)image_data(image, size_t(image.width * image.height * 3), "自動WB解析");  // pixels unused
  auto adj = zeroed<WbAdj>();
  check(parameter(kGetRawDevelopmentParam, kParamWhiteBalance, adj), "自動WB色温度取得");
  auto tint = zeroed<Tint>();
  check(parameter(kGetRawDevelopmentParam, kParamTint, tint), "自動WB色味取得");
  // States what is accepted and negates the whole, so a NaN tint fails too. NaN and infinity could
  // not be written as JSON numbers in the reply.
  if (!(adj.temperature > 0 && adj.temperature <= 50000 && std::isfinite(tint.tint) && std::fabs(tint.tint) <= 12))
    throw Failure("自動WBの計算結果が不正です");
  char buf[128];
  // Seventeen significant digits are enough to recover the exact double when the text is parsed
  // again.
  std::snprintf(buf, sizeof buf, "{\"colorTemperature\":%ld,\"tint\":%.17g}\n", static_cast<long>(adj.temperature),
                tint.tint);
  run.reply = buf;
}

void write_pixels(const char* path, const std::vector<uint8_t>& pixels) {
  FILE* f = std::fopen(path, "wb");
  if (!f) throw Failure("現像出力を作成できません");
  const size_t written = std::fwrite(pixels.data(), 1, pixels.size(), f);
  // The file is closed before either result is judged, so it is not left open when the function
  // throws. fclose counts as well, because buffered data may fail to reach the disk only at that
  // point.
  const bool closed = std::fclose(f) == 0;
  if (written != pixels.size() || !closed) throw Failure("現像データの保存失敗");
}

// The argument positions are: 3 pixel file, 4 profile path, 5 exposure, 6 white balance, 7 Picture
// Control, 8 noise reduction, 9 Active D-Lighting. run_helper has already made sure that all of
// them are present.
void render(Run& run, std::string_view word) {
  char** a = run.argv;
  const double exposure = parse_exposure(a[5]);
  const bool preview = word == "preview";
  const uint64_t depth = word == "render16" ? kDepth16 : kDepth8;
  if (run.flags & kCapQuality) set_quality(preview ? 3 : 1, "高画質設定");
  // Zero exposure, like code 1 in the settings below, makes no call, so the as-shot value set by
  // the reset in start stays in force.
  if (exposure != 0) {
    auto e = zeroed<ExpComp>();
    e.ev = exposure;
    check(parameter(kRawDevelopment, kParamExpComp, e), "露出補正");
  }
  // Here a code the kit refuses ends the run, unlike the trials in info.
  if (uint64_t code = parse_code(a[6]); code != 1) check(wb(code), "ホワイトバランス");
  if (uint64_t code = parse_code(a[7]); code != 1) {
    auto pc = zeroed<PictureControl>();
    pc.code = code;
    pc.apply = 1;
    pc.amount = 0.0;
    check(parameter(kRawDevelopment, kParamPictureControl, pc), "Picture Control");
  }
  if (uint64_t code = parse_code(a[8]); code != 1) check(nr(code), "ノイズ低減");
  if (uint64_t code = parse_code(a[9]); code != 1) check(adl(code), "アクティブD-ライティング");
  const std::string_view profile = a[4];
  // The path may take at most 1023 of the 1024 bytes. The copy below brings no terminating NUL;
  // the zero-filled record supplies it.
  if (profile.size() >= kPathField) throw Failure("プロファイルのパスが長すぎます");
  auto out = zeroed<OutputProfileParam>();
  out.session = session;
  std::memcpy(out.path, profile.data(), profile.size());
  check(entry(kSetOutputProfile, &out), "sRGB設定");

  auto image = zeroed<ImageInfoParam>();
  image.session = session;
  check(entry(kGetImageInfo, &image), "画像情報取得");
  if (preview) scale_down(image, 2048.0);
  // The record read from the kit is changed in place and sent back, so fields not touched here
  // keep the values the kit gave them.
  image.depth = depth;
  check(entry(kSetImageInfo, &image), "ビット深度設定");
  check(entry(kGetImageInfo, &image), "画像情報取得");
  if (image.depth != depth) throw Failure("指定したビット深度で現像できません");
  // Keeps both sides within the 16-bit rectangle and the buffer size far from overflow: at most
  // 32767 * 32767 * 3 * 2 = 6,442,057,734 bytes.
  if (image.width >= 32768 || image.height >= 32768 || image.format != kFormatRgb)
    throw Failure("未対応の画像寸法または色形式");
  auto [pixels, delivered] = image_data(image, size_t(image.width * image.height * 3 * depth), "RAW現像");
  // The buffer starts out zero-filled, so a short delivery would otherwise be saved as a picture
  // with a black remainder.
  if (delivered != pixels.size()) throw Failure("現像データ長不一致");
  write_pixels(a[3], pixels);
  char buf[96];
  std::snprintf(buf, sizeof buf, "{\"width\":%lu,\"height\":%lu}\n", static_cast<unsigned long>(image.width),
                static_cast<unsigned long>(image.height));
  run.reply = buf;
}

void start(Run& run, bool& initialised) {
  const std::string work = work_file_path();
  if (work.size() >= kPathField) throw Failure("一時フォルダのパスが長すぎます");
  auto lib = zeroed<LibraryParam>();
  lib.version = kInterfaceVersion;
  lib.memory_mb = 2048;
  std::memcpy(lib.work_file, work.data(), work.size());
  check(entry(kOpenLibrary, &lib), "SDK初期化");
  // Set directly after the library has opened, so that a failure in any later step makes
  // run_helper close it again.
  initialised = true;
  auto s = zeroed<SessionParam>();
  s.source_kind = kSourceFile;
  s.path = run.argv[2];
  s.info_request = std::string_view(run.argv[1]) == "info" ? 1 : 0;
  check(entry(kOpenSession, &s), "RAW読み込み");
  // The kit hands out the session number in the same record. It is stored only after the check, so
  // a failed open leaves 0 and nothing is closed for it.
  session = s.session;
  reset();
  auto dev = zeroed<RawDevelopmentInfo>();
  dev.session = session;
  check(entry(kGetRawDevelopmentInfo, &dev), "対応機能取得");
  run.flags = dev.flags;
}

void finish() {
  auto s = zeroed<SessionParam>();
  s.session = session;
  check(entry(kCloseSession, &s), "セッション終了");
  // Cleared as soon as the session is closed: if closing the library then throws, the catch block
  // in run_helper does not close the session a second time.
  session = 0;
  check(entry(kCloseLibrary, nullptr), "SDK終了");
}

}  // namespace

int run_helper(int argc, char** argv) {
  // Both counts include the program name. nksc-auto-wb needs 5 and the three render words need 10,
  // while info runs with either. A wrong count ends with code 2 before the kit is loaded; later
  // failures end with 1.
  if (argc != 5 && argc != 10) {
    std::fputs("引数が不正です\n", stderr);
    return 2;
  }
  Run run{argc, argv, 0, {}};
  bool initialised = false;
  try {
    load_kit();
    start(run, initialised);
    const std::string_view word = argv[1];
    if (word == "info")
      info(run);
    else if (word == "nksc-auto-wb" && argc == 5)
      auto_white_balance(run);
    else if ((word == "render" || word == "render16" || word == "preview") && argc == 10)
      render(run, word);
    else
      throw Failure("不明な操作です");
    std::fputs(run.reply.c_str(), stdout);
    finish();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    // Closes only what was opened, the session before the library. The results are ignored because
    // the first failure has already been reported.
    if (entry && session != 0) {
      auto s = zeroed<SessionParam>();
      s.session = session;
      (void)entry(kCloseSession, &s);
      session = 0;
    }
    if (entry && initialised) (void)entry(kCloseLibrary, nullptr);
    return 1;
  }
}

int main(int argc, char** argv) { return run_helper(argc, argv); }
