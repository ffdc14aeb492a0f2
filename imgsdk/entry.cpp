// The stand-in image kit's single entry point. Every record is checked
// before it is read: its size field must be the record's exact size, every
// pointer the record carries must be set, strings must end inside their
// field and the image rectangle and buffer must match the image, so a
// caller's layout fault answers an error code instead of corrupting memory.
//
// Fault injection, read from the environment when the library is opened
// (OpenLibrary), lets tests drive every edge case of a caller:
//   TARVILO_IMGSDK_REFUSE     "cmd[/a[/b]][=code],...": refuse a command; for
//                             RawDevelopment/GetRawDevelopmentParam `a` is the
//                             parameter id and `b` its code (white-balance
//                             mode, NR, ADL, Picture Control), for
//                             GetColorTempRange `a` is the mode
//   TARVILO_IMGSDK_FLAGS      capability flags to report (decimal or 0x..)
//   TARVILO_IMGSDK_FULL_SIZE  "WxH": the full size to report
//   TARVILO_IMGSDK_AUTO_WB    "temperature,tint": the automatic white balance
//   TARVILO_IMGSDK_SHORT      bytes GetImageData reports short of the buffer
//   TARVILO_IMGSDK_DEPTH      bit-depth code SetImageInfo keeps whatever asked
//   TARVILO_IMGSDK_FORMAT     colour format to report
//   TARVILO_IMGSDK_DELAY_MS   sleep before developing (a hung kit)
//   TARVILO_IMGSDK_TRACE      a file to which every call is appended as one line
//                             (command, the fields that matter, result)
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "develop.h"
#include "nkfl.h"

namespace {

using namespace nkfl;

// These values leave the library as the plain result of Nkfl_Entry. An injected refusal can answer
// other numbers too, since its =code part is taken as written.
enum Code : uint64_t {
  kOk = 0,
  kErrNotOpen = 0x01,
  kErrRecord = 0x02,
  kErrSession = 0x03,
  kErrFile = 0x04,
  kErrValue = 0x05,
  kErrBuffer = 0x06,
  kErrDevelop = 0x07,
  kErrProfile = 0x08,
  kErrMemory = 0x09,
  kErrCommand = 0x0A,
  kErrRefused = 0x10,  // the default code of an injected refusal
};

// Reported by kGetRawDevelopmentInfo unless the flags fault replaces it. The fault changes only
// the report: a command whose flag is hidden still works.
constexpr uint64_t kFlags = kCapQuality | kCapExposure | kCapWhiteBalance | kCapNoiseReduction |
                            kCapPictureControl | kCapActiveDLighting;

// The Picture Controls the kit offers: as shot, then every preset it knows.
constexpr uint64_t kPictureControls[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,   13,   14,   15,   16,   17,  18,
                                         19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 32, 1158, 1171, 1223, 1620, 1621};
// Guards against an entry being lost or added by accident, because picture_controls answers this
// count to callers and copies as many items.
static_assert(std::size(kPictureControls) == 36);

// One item of the refusal list. An unset a or b matches every value, so a bare command number
// refuses that command whatever its arguments.
struct Refusal {
  uint64_t command = 0;
  std::optional<uint64_t> a, b;
  uint64_t code = kErrRefused;
};

// An unset optional, a zero or an empty trace path leaves the kit's normal behaviour in place.
struct Faults {
  std::vector<Refusal> refusals;
  std::optional<uint64_t> flags;
  std::optional<std::pair<uint32_t, uint32_t>> full_size;
  std::optional<std::pair<int64_t, double>> auto_wb;
  uint64_t short_bytes = 0;
  std::optional<uint64_t> depth;
  std::optional<uint64_t> format;
  uint64_t delay_ms = 0;
  std::string trace;
};

// What one handle stands for. It holds no decoded pixels: the raw file is opened by path again for
// each development, so the file must stay in place while the session is in use.
struct Session {
  std::string path;
  bool info = false;
  imgsdk::RawSize raw;
  imgsdk::Settings settings;
  uint32_t width = 0, height = 0;  // the size GetImageInfo answers
  // Multiplied directly into the buffer size in image_data, so the code counts there as bytes per
  // sample.
  uint64_t depth = kDepth8;
  std::string profile;
  // The white balance found by the last successful development. It stays zero until then, and
  // get_param reads it only in the automatic mode.
  imgsdk::AutoWb measured;
};

// The state shared by all callers. Everything below the lock is read and written with it held.
struct Kit {
  std::mutex lock;
  bool open = false;
  Faults faults;
  std::map<uint64_t, Session> sessions;
  // Counts on across closing and reopening the library, so a handle from an earlier opening does
  // not come to name a newer session.
  uint64_t next_handle = 0x5E55;
};

Kit& kit() {
  static Kit k;
  return k;
}

// Base 0 lets strtoull take decimal, 0x hexadecimal and leading-zero octal, so "010" gives 8.
// Parsing stops at the first character that does not fit: "12abc" gives 12, while "abc" gives
// nothing.
std::optional<uint64_t> number(const char* text) {
  if (!text || !*text) return std::nullopt;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 0);
  if (*text == '-' || end == text) return std::nullopt;
  return v;
}

// Turns the environment into one Faults value. Malformed settings are not reported; they fall back
// to a default or to no fault.
Faults read_faults() {
  Faults f;
  if (const char* r = std::getenv("TARVILO_IMGSDK_REFUSE")) {
    std::string all = r;
    size_t pos = 0;
    while (pos <= all.size()) {
      // Without a further comma, find returns npos and the minimum turns it into the end of the
      // text. pos then becomes size + 1, which ends the loop after the last item.
      const size_t comma = std::min(all.find(',', pos), all.size());
      std::string item = all.substr(pos, comma - pos);
      pos = comma + 1;
      if (item.empty()) continue;
      Refusal ref;
      // The code is cut off first so that the split at slashes sees only numbers. "7/3/2=5" leaves
      // "7/3/2" with code 5, giving command 7, a 3 and b 2.
      if (size_t eq = item.find('='); eq != std::string::npos) {
        ref.code = number(item.substr(eq + 1).c_str()).value_or(kErrRefused);
        item.resize(eq);
      }
      std::vector<uint64_t> parts;
      size_t p = 0;
      while (p <= item.size()) {
        const size_t slash = std::min(item.find('/', p), item.size());
        // An empty or unreadable part becomes 0 and is not a wildcard: "7//2" demands a == 0 and b
        // == 2. The loop runs at least once even for an empty item, so parts[0] exists.
        parts.push_back(number(item.substr(p, slash - p).c_str()).value_or(0));
        p = slash + 1;
      }
      ref.command = parts[0];
      if (parts.size() > 1) ref.a = parts[1];
      if (parts.size() > 2) ref.b = parts[2];
      f.refusals.push_back(ref);
    }
  }
  f.flags = number(std::getenv("TARVILO_IMGSDK_FLAGS"));
  if (const char* s = std::getenv("TARVILO_IMGSDK_FULL_SIZE")) {
    unsigned w = 0, h = 0;
    // Both numbers must parse, as in "6000x4000"; a lone width is ignored.
    if (std::sscanf(s, "%ux%u", &w, &h) == 2) f.full_size = {w, h};
  }
  if (const char* s = std::getenv("TARVILO_IMGSDK_AUTO_WB")) {
    long long t = 0;
    double tint = 0;
    if (std::sscanf(s, "%lld,%lf", &t, &tint) == 2) f.auto_wb = {t, tint};
  }
  f.short_bytes = number(std::getenv("TARVILO_IMGSDK_SHORT")).value_or(0);
  f.depth = number(std::getenv("TARVILO_IMGSDK_DEPTH"));
  f.format = number(std::getenv("TARVILO_IMGSDK_FORMAT"));
  f.delay_ms = number(std::getenv("TARVILO_IMGSDK_DELAY_MS")).value_or(0);
  if (const char* t = std::getenv("TARVILO_IMGSDK_TRACE")) f.trace = t;
  return f;
}

// Answers the code of the first entry that matches, so with "7=1,7=2" command 7 gets 1. Callers
// without arguments pass zeros, which an entry with a non-zero a or b does not match.
std::optional<uint64_t> refused(const Faults& f, uint64_t command, uint64_t a = 0, uint64_t b = 0) {
  for (const Refusal& r : f.refusals)
    if (r.command == command && (!r.a || *r.a == a) && (!r.b || *r.b == b)) return r.code;
  return std::nullopt;
}

// The record, when its size field names exactly the expected size.
template <class T>
T* record(void* p) {
  // Reading the size field already needs a valid pointer to at least that field; the rest of the
  // record may be read only after the comparison holds.
  if (!p) return nullptr;
  auto* r = static_cast<T*>(p);
  return r->size == sizeof(T) ? r : nullptr;
}

// Looks no further than the field itself, so a path without an end is found before fopen or a
// string copy could run past it.
bool terminated(const char* field, size_t size) { return std::memchr(field, 0, size) != nullptr; }

// The pointer stays valid while other sessions come and go, as std::map does not move its nodes,
// but not once this session is erased. Don't keep it across a release of the lock.
Session* find(Kit& k, uint64_t handle) {
  auto it = k.sessions.find(handle);
  return it == k.sessions.end() ? nullptr : &it->second;
}

// Mode 1, as shot, has no preset temperature and is named separately. Every other mode counts as
// known when preset_temperature answers non-zero, so a preset added there is accepted here too.
bool is_white_balance(uint64_t mode) { return mode == 1 || imgsdk::preset_temperature(mode) != 0; }
bool is_picture_control(uint64_t code) {
  for (uint64_t c : kPictureControls)
    if (c == code) return true;
  return false;
}

// Needs s.raw and s.info to be set already. An injected full size counts as the stored size and is
// swapped as well: "6000x4000" on a transposed photo gives 4000 by 6000 in a development session.
void natural_size(const Kit& k, Session& s) {
  uint32_t w = s.raw.width, h = s.raw.height;
  if (k.faults.full_size) std::tie(w, h) = *k.faults.full_size;
  // The information session answers the size as stored; a development
  // delivers the picture upright.
  if (!s.info && s.raw.transposed) std::swap(w, h);
  s.width = w;
  s.height = h;
}

uint64_t open_session(Kit& k, void* p) {
  auto* r = record<SessionParam>(p);
  if (!r || r->source_kind != kSourceFile || !r->path) return kErrRecord;
  Session s;
  s.path = r->path;
  s.info = r->info_request == 1;
  // The file is probed before a handle is used up, so a failed open leaves no session behind and
  // the caller's session field untouched.
  if (!imgsdk::probe_raw(s.path, s.raw)) return kErrFile;
  natural_size(k, s);
  const uint64_t handle = k.next_handle++;
  k.sessions.emplace(handle, std::move(s));
  r->session = handle;
  return kOk;
}

// The code that a refusal's b is compared with. The value must have passed the size check first,
// because the casts trust the id. Parameters without a code, such as exposure and tint, answer 0.
uint64_t value_code(uint64_t id, void* value) {
  switch (id) {
    case kParamWhiteBalance: return static_cast<WbAdj*>(value)->mode;
    case kParamNoiseReduction: return static_cast<NoiseReduction*>(value)->code;
    case kParamPictureControl: return static_cast<PictureControl*>(value)->code;
    case kParamActiveDLighting: return static_cast<ActiveDLighting*>(value)->code;
    case kParamQuality: return static_cast<RawQuality*>(value)->quality;
    default: return 0;
  }
}

// The exact size the value record must have; 0 marks an unknown id.
size_t param_size(uint64_t id) {
  switch (id) {
    case kParamRawParameterSet: return sizeof(RawParameterSet);
    case kParamQuality: return sizeof(RawQuality);
    case kParamExpComp: return sizeof(ExpComp);
    case kParamWhiteBalance: return sizeof(WbAdj);
    case kParamTint: return sizeof(Tint);
    case kParamNoiseReduction: return sizeof(NoiseReduction);
    case kParamPictureControl: return sizeof(PictureControl);
    case kParamActiveDLighting: return sizeof(ActiveDLighting);
    default: return 0;
  }
}

// Checks the value completely before storing it, so a refused value leaves the settings as they
// were.
uint64_t set_param(Session& s, uint64_t id, void* v) {
  imgsdk::Settings& st = s.settings;
  switch (id) {
    case kParamRawParameterSet:
      if (static_cast<RawParameterSet*>(v)->value != kAsShot) return kErrValue;
      // Puts every setting back to its default except the quality. Size, depth and output profile
      // belong to the session and are not touched.
      st = imgsdk::Settings{.quality = st.quality};
      return kOk;
    case kParamQuality: {
      const uint64_t q = static_cast<RawQuality*>(v)->quality;
      // Only 1 selects the better demosaicing in decode; 2 and 3 both take the fast path, which
      // may decode at half size.
      if (q < 1 || q > 3) return kErrValue;
      st.quality = q;
      return kOk;
    }
    case kParamExpComp: {
      const double ev = static_cast<ExpComp*>(v)->ev;
      // NaN would pass both range comparisons, hence the isfinite test. The limits amount to gains
      // from 1/32 to 32, as make_look uses 2 to the power of ev.
      if (!std::isfinite(ev) || ev < -5 || ev > 5) return kErrValue;
      st.exposure = ev;
      return kOk;
    }
    case kParamWhiteBalance: {
      const auto* wb = static_cast<WbAdj*>(v);
      if (!is_white_balance(wb->mode)) return kErrValue;
      // Only fixed presets need a usable temperature, since as shot and automatic do not develop
      // from it. The range is wider than the curve behind it: temperature_rgb clamps to
      // 1667..25000, so 1000 develops like 1667.
      if (wb->mode != 1 && wb->mode != kWbAuto && (wb->temperature < 1000 || wb->temperature > 50000)) return kErrValue;
      st.wb_mode = wb->mode;
      st.wb_temperature = wb->mode == 1 ? 0 : wb->temperature;
      return kOk;
    }
    case kParamTint: {
      const double t = static_cast<Tint*>(v)->tint;
      // The same limit that measure clamps its automatic tint to. At 12, develop scales green by
      // exp(-12 / 50), about 0.79.
      if (!std::isfinite(t) || std::fabs(t) > 12) return kErrValue;
      st.tint = t;
      return kOk;
    }
    case kParamNoiseReduction: {
      const uint64_t c = static_cast<NoiseReduction*>(v)->code;
      // Codes index the five-entry threshold table in decode: 0 and 1 leave the raw data
      // unfiltered, 2 to 4 give thresholds of 100, 200 and 400.
      if (c > 4) return kErrValue;
      st.noise_reduction = c;
      return kOk;
    }
    case kParamPictureControl: {
      const auto* pc = static_cast<PictureControl*>(v);
      // The amount must be finite and apply must be 1, but only the code is kept; neither of the
      // others changes the development.
      if (!is_picture_control(pc->code) || pc->apply != 1 || !std::isfinite(pc->amount)) return kErrValue;
      st.picture_control = pc->code;
      return kOk;
    }
    case kParamActiveDLighting: {
      const uint64_t c = static_cast<ActiveDLighting*>(v)->code;
      // Indexes the lift table in make_look, where 1 and 2 give no lift, 3 to 6 rise from 0.25 to
      // 1, and 7 gives 0.5 like 4.
      if (c < 1 || c > 7) return kErrValue;
      st.active_d_lighting = c;
      return kOk;
    }
    default: return kErrValue;
  }
}

// Fills in the value record the caller supplied. The raw parameter set can be set but not read
// back, so it ends in the default case.
uint64_t get_param(const Kit& k, const Session& s, uint64_t id, void* v) {
  const imgsdk::Settings& st = s.settings;
  switch (id) {
    case kParamQuality: static_cast<RawQuality*>(v)->quality = st.quality; return kOk;
    case kParamExpComp: static_cast<ExpComp*>(v)->ev = st.exposure; return kOk;
    case kParamWhiteBalance: {
      auto* wb = static_cast<WbAdj*>(v);
      wb->mode = st.wb_mode;
      // In automatic mode the injected value wins over the measured one. Without either, the
      // answer is 0 until a development has finished.
      wb->temperature = st.wb_mode == kWbAuto ? (k.faults.auto_wb ? k.faults.auto_wb->first : s.measured.temperature)
                                              : st.wb_temperature;
      return kOk;
    }
    case kParamTint:
      static_cast<Tint*>(v)->tint =
          st.wb_mode == kWbAuto ? (k.faults.auto_wb ? k.faults.auto_wb->second : s.measured.tint) : st.tint;
      return kOk;
    case kParamNoiseReduction: static_cast<NoiseReduction*>(v)->code = st.noise_reduction; return kOk;
    case kParamPictureControl: static_cast<PictureControl*>(v)->code = st.picture_control; return kOk;
    case kParamActiveDLighting: static_cast<ActiveDLighting*>(v)->code = st.active_d_lighting; return kOk;
    default: return kErrValue;
  }
}

uint64_t development_param(Kit& k, uint64_t command, void* p) {
  auto* r = record<RawDevelopmentParam>(p);
  if (!r || !r->value) return kErrRecord;
  Session* s = find(k, r->session);
  if (!s) return kErrSession;
  const size_t expected = param_size(r->id);
  if (expected == 0) return kErrValue;
  // Each value record starts with its own size field, read here before the type is known. Only a
  // match with the id's size allows the casts that follow.
  if (*static_cast<uint64_t*>(r->value) != expected) return kErrRecord;
  // Comes after the record checks but before the range checks, so an injected refusal also wins
  // over a value that set_param would reject.
  if (auto code = refused(k.faults, command, r->id, value_code(r->id, r->value))) return *code;
  return command == kRawDevelopment ? set_param(*s, r->id, r->value) : get_param(k, *s, r->id, r->value);
}

uint64_t image_info(Kit& k, uint64_t command, void* p) {
  auto* r = record<ImageInfoParam>(p);
  if (!r) return kErrRecord;
  Session* s = find(k, r->session);
  if (!s) return kErrSession;
  if (command == kGetImageInfo) {
    r->width = s->width;
    r->height = s->height;
    r->depth = s->depth;
    r->format = k.faults.format.value_or(kFormatRgb);
    // The stored size from the probe, unaffected by the full-size fault or by a size set later.
    r->kit[0] = s->raw.width;
    r->kit[1] = s->raw.height;
    return kOk;
  }
  // Width and height are checked separately and their ratio is not, so a size of another shape
  // stretches the picture in resize.
  if (r->width == 0 || r->height == 0 || r->width > 65535 || r->height > 65535) return kErrValue;
  if (r->depth != kDepth8 && r->depth != kDepth16) return kErrValue;
  s->width = uint32_t(r->width);
  s->height = uint32_t(r->height);
  // With the depth fault, the call still answers kOk while another depth is kept; the caller can
  // notice only by asking with kGetImageInfo.
  s->depth = k.faults.depth.value_or(r->depth);
  return kOk;
}

// Takes the caller's lock because it releases it while developing and takes it again before
// returning to the session table.
uint64_t image_data(Kit& k, void* p, std::unique_lock<std::mutex>& held) {
  auto* r = record<ImageParam>(p);
  if (!r || !r->buffer) return kErrRecord;
  Session* s = find(k, r->session);
  if (!s) return kErrSession;
  // Only the whole image is delivered. Bottom and right are exclusive: a 6000 by 4000 image needs
  // bottom 4000 and right 6000.
  if (r->rect.top != 0 || r->rect.left != 0 || r->rect.bottom != s->height || r->rect.right != s->width)
    return kErrValue;
  // The cast makes the whole product 64-bit; in 32 bits, 65535 * 65535 * 3 would already wrap and
  // let a small buffer pass.
  const uint64_t need = uint64_t(s->width) * s->height * 3 * s->depth;
  if (r->buffer_size < need) return kErrBuffer;
  // Copies, because once the lock is released another thread may close the session or reopen the
  // library with other faults.
  const Faults faults = k.faults;
  Session copy = *s;
  held.unlock();  // developing takes long; other sessions need not wait
  if (faults.delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(faults.delay_ms));
  imgsdk::Target target{copy.width, copy.height, copy.depth == kDepth16, copy.profile};
  imgsdk::AutoWb measured;
  const auto e = imgsdk::develop(copy.path, copy.settings, target, r->buffer, &measured);
  held.lock();
  if (e == imgsdk::DevelopError::memory) return kErrMemory;
  if (e == imgsdk::DevelopError::profile) return kErrProfile;
  if (e != imgsdk::DevelopError::none) return kErrDevelop;
  // Looked up again, since the session may have been closed meanwhile and s may dangle. The
  // development still succeeds then; only the measurement is dropped.
  if (Session* again = find(k, r->session)) again->measured = measured;
  // Only the reported count shrinks; the buffer holds the full picture. A shortfall as large as
  // the picture reports 0 rather than wrapping around.
  r->buffer_size = need > faults.short_bytes ? need - faults.short_bytes : 0;
  return kOk;
}

uint64_t picture_controls(Kit& k, void* p) {
  auto* r = record<PictureControlList>(p);
  if (!r) return kErrRecord;
  if (!find(k, r->session)) return kErrSession;
  constexpr uint64_t n = std::size(kPictureControls);
  if (r->items) {
    // A caller that states a capacity gets no more; one that states none has
    // sized its array from the count of the first call.
    const uint64_t room = r->count ? std::min(r->count, n) : n;
    // With room for 10 the first 10 codes are copied; a stated capacity of 50 is cut to the 36
    // that exist.
    for (uint64_t i = 0; i < room; ++i) r->items[i] = kPictureControls[i];
    r->count = room;
  } else {
    r->count = n;
  }
  return kOk;
}

// Runs each command under the kit's lock; only image_data gives it up for a while. Commands other
// than opening need an open library, and the general refusal check comes before their records are
// read.
uint64_t dispatch(uint64_t command, void* p) {
  Kit& k = kit();
  std::unique_lock<std::mutex> held(k.lock);
  if (command == kOpenLibrary) {
    auto* r = record<LibraryParam>(p);
    if (!r || r->version != kInterfaceVersion || !terminated(r->work_file, kPathField) || r->work_file[0] == 0)
      return kErrRecord;
    if (k.open) return kErrValue;
    // Read before the refusal check so that opening itself can be refused. The new faults stay
    // even then, so the refused call still reaches the trace file.
    k.faults = read_faults();
    if (auto code = refused(k.faults, command)) return *code;
    k.open = true;
    return kOk;
  }
  if (!k.open) return kErrNotOpen;
  // Three commands are let through here because their refusals may depend on a parameter or mode.
  // They ask refused again once those are known; with only zeros at this point, an entry naming a
  // mode would not match.
  if (auto code = refused(k.faults, command); code && command != kRawDevelopment &&
                                              command != kGetRawDevelopmentParam && command != kGetColorTempRange)
    return *code;
  switch (command) {
    case kCloseLibrary:
      if (p) return kErrRecord;
      // The faults are kept, so the closing call can still be traced.
      k.sessions.clear();
      k.open = false;
      return kOk;
    case kOpenSession: return open_session(k, p);
    case kCloseSession: {
      auto* r = record<SessionParam>(p);
      if (!r) return kErrRecord;
      return k.sessions.erase(r->session) ? kOk : kErrSession;
    }
    case kGetRawDevelopmentInfo: {
      auto* r = record<RawDevelopmentInfo>(p);
      if (!r) return kErrRecord;
      if (!find(k, r->session)) return kErrSession;
      r->flags = k.faults.flags.value_or(kFlags);
      return kOk;
    }
    case kGetImageInfo:
    case kSetImageInfo: return image_info(k, command, p);
    case kGetImageData: return image_data(k, p, held);
    case kGetColorTempRange: {
      auto* r = record<ColorTempRangeParam>(p);
      if (!r) return kErrRecord;
      if (!find(k, r->session)) return kErrSession;
      if (auto code = refused(k.faults, command, r->mode)) return *code;
      const int64_t t = imgsdk::preset_temperature(r->mode);
      if (t == 0) return kErrValue;
      r->temperature = t;
      // A fixed preset allows only its own temperature. The automatic range equals the limits
      // correlated_temperature clamps to.
      r->minimum = r->mode == kWbAuto ? 2000 : t;
      r->maximum = r->mode == kWbAuto ? 12000 : t;
      return kOk;
    }
    case kGetPictureControlList: return picture_controls(k, p);
    case kRawDevelopment:
    case kGetRawDevelopmentParam: return development_param(k, command, p);
    case kSetOutputProfile: {
      auto* r = record<OutputProfileParam>(p);
      if (!r || !terminated(r->path, kPathField)) return kErrRecord;
      Session* s = find(k, r->session);
      if (!s) return kErrSession;
      if (r->path[0] == 0) return kErrProfile;
      // Shows only that the file can be opened. Its content is first parsed in to_output, so a
      // file that is no ICC profile fails at kGetImageData, also with kErrProfile.
      FILE* f = std::fopen(r->path, "rb");
      if (!f) return kErrProfile;
      std::fclose(f);
      s->profile = r->path;
      return kOk;
    }
    default: return kErrCommand;
  }
}

// One line of the call trace: only fields of records whose size checked out
// are read.
std::string describe(uint64_t command, void* p) {
  // Stays empty for commands without a case and for records that fail their check, which leaves
  // just the command number on the line.
  char buf[160] = "";
  switch (command) {
    case kOpenSession:
      if (auto* r = record<SessionParam>(p)) std::snprintf(buf, sizeof buf, " info=%u", unsigned(r->info_request));
      break;
    case kGetImageInfo:
    case kSetImageInfo:
      if (auto* r = record<ImageInfoParam>(p))
        std::snprintf(buf, sizeof buf, " %llux%llu depth=%llu", (unsigned long long)r->width,
                      (unsigned long long)r->height, (unsigned long long)r->depth);
      break;
    case kGetImageData:
      if (auto* r = record<ImageParam>(p))
        std::snprintf(buf, sizeof buf, " rect=%u,%u,%u,%u bytes=%llu", r->rect.top, r->rect.left, r->rect.bottom,
                      r->rect.right, (unsigned long long)r->buffer_size);
      break;
    case kGetColorTempRange:
      if (auto* r = record<ColorTempRangeParam>(p)) std::snprintf(buf, sizeof buf, " mode=%llu", (unsigned long long)r->mode);
      break;
    case kRawDevelopment:
    case kGetRawDevelopmentParam:
      // value_code and the casts below trust the id, so the value's size is checked here again;
      // trace also runs for calls that dispatch turned down.
      if (auto* r = record<RawDevelopmentParam>(p); r && r->value && param_size(r->id) &&
                                                    *static_cast<uint64_t*>(r->value) == param_size(r->id)) {
        if (r->id == kParamExpComp)
          std::snprintf(buf, sizeof buf, " id=%llu ev=%g", (unsigned long long)r->id, static_cast<ExpComp*>(r->value)->ev);
        else if (r->id == kParamRawParameterSet)
          std::snprintf(buf, sizeof buf, " id=1 value=%llu", (unsigned long long)static_cast<RawParameterSet*>(r->value)->value);
        else
          std::snprintf(buf, sizeof buf, " id=%llu code=%llu", (unsigned long long)r->id,
                        (unsigned long long)value_code(r->id, r->value));
      }
      break;
    default: break;
  }
  return std::to_string(command) + buf;
}

// Runs after dispatch, so the line shows the fields as the call left them: kGetImageInfo logs the
// size it answered and kGetImageData the byte count it reported.
void trace(uint64_t command, void* p, uint64_t result) {
  std::string path;
  {
    // Held only to copy the path, so a slow disk does not block other calls. The mutex is not
    // recursive, so this must not run while dispatch still holds it.
    std::lock_guard<std::mutex> g(kit().lock);
    path = kit().faults.trace;
  }
  if (path.empty()) return;
  if (FILE* f = std::fopen(path.c_str(), "a")) {
    std::fprintf(f, "%s -> %llu\n", describe(command, p).c_str(), (unsigned long long)result);
    std::fclose(f);
  }
}

}  // namespace

// Exported under its unmangled C name, even in a build that hides symbols by default.
extern "C" __attribute__((visibility("default"))) uint64_t Nkfl_Entry(uint64_t command, void* record) {
  try {
    const uint64_t result = dispatch(command, record);
    trace(command, record, result);
    return result;
  } catch (...) {
    // No C++ exception may cross the C interface, so whatever escapes is answered as a code.
    return kErrMemory;
  }
}
