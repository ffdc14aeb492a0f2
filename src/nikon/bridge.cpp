/*
 * Runs an external helper program as a child process and turns the one-line JSON reply it prints
 * into typed values. A query looks up the helper's folder, checks that the path is a Nikon RAW,
 * starts the helper through run_nikon_helper and hands the reply line to a strict parser; failures
 * travel back as Result texts. The folder has to be set before a query can succeed. Threads share
 * that folder, the time limit, the run counter and a small cache of parsed replies, each behind
 * its own lock or atomic. Render file names are also derived here, from the photo, the settings
 * and the helper's own file time.
 */
#include "nikon/bridge.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "core/errors.h"
#include "core/fd_io.h"
#include "core/json_strict.h"
#include "core/os_error.h"
#include "core/paths.h"
#include "core/raw_kinds.h"
#include "core/siphash.h"
#include "core/utf8.h"
#include "exif/tiff.h"
#include "nikon/texts.h"

extern char** environ;

namespace tarvilo {

namespace fs = std::filesystem;

namespace {

std::mutex g_dir_lock;
std::optional<fs::path> g_sdk_dir;
std::atomic<int64_t> g_time_limit_ms{kNikonHelperTimeLimit.count()};
// Counts children that started, so a run that later times out or exits with an error is included.
std::atomic<uint64_t> g_runs{0};

std::string error_text(std::string_view prefix, std::string_view detail) {
  std::string s(prefix);
  s += detail;
  return s;
}

// ---- Running the helper -------------------------------------------------------

struct Pipe {
  // -1 marks an end that is not open. If the second pipe2 in spawn_and_wait fails, that pipe still
  // holds -1 twice and the destructor closes just the first pipe.
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
  void close_end(int i) {
    if (fd[i] >= 0) close(fd[i]);
    // Without this the destructor would close the same number again, which by then may belong to a
    // file another thread has opened.
    fd[i] = -1;
  }
};

struct Finished {
  int status = 0;
  bool timed_out = false;
  std::string out, err;
};

// Fails just when the child cannot be started. A timeout, a non-zero exit or a death by signal
// comes back inside Finished, for the caller to judge.
Result<Finished> spawn_and_wait(const fs::path& program, const fs::path& cwd, const std::vector<std::string>& args) {
  Pipe out, err;
  // Close-on-exec keeps these four descriptors out of other programs started meanwhile. The copies
  // made by dup2 below lose the flag, so the helper keeps its ends as 1 and 2.
  if (pipe2(out.fd, O_CLOEXEC) != 0 || pipe2(err.fd, O_CLOEXEC) != 0)
    return fail(error_text(texts::kHelperStartFailed, os_error_text(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::unique_ptr<posix_spawn_file_actions_t, int (*)(posix_spawn_file_actions_t*)> hold(
      &actions, posix_spawn_file_actions_destroy);
  // Input comes from /dev/null, so a helper that reads it meets end of file at once instead of
  // waiting.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
  // Changes the folder in the child alone; the parent's working folder is shared by all its
  // threads. The helper resolves relative paths among its arguments against this folder.
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  std::vector<std::string> argv_text;
  argv_text.push_back(program.string());
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // Pointers are taken once argv_text is complete: a later push_back could move the strings and
  // leave them dangling. argv_text must also outlive the posix_spawn call.
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn returns its error number rather than setting errno, hence rc in the text.
  if (int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ); rc != 0)
    return fail(error_text(texts::kHelperStartFailed, os_error_text(rc)));
  g_runs.fetch_add(1);
  // The parent's write ends must go: a read reports end of file after the last writer has closed,
  // so an end kept here would hold the loop below until the deadline.
  out.close_end(1);
  err.close_end(1);

  Finished done;
  // One deadline covers both reading the output and waiting for the exit. The steady clock is
  // unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_time_limit_ms.load());
  std::string* sinks[2] = {&done.out, &done.err};
  int fds[2] = {out.fd[0], err.fd[0]};
  char buf[65536];
  // Both streams are drained together. Reading one to its end first could block a helper that has
  // filled the other pipe, and neither side would move on.
  while (fds[0] >= 0 || fds[1] >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      done.timed_out = true;
      break;
    }
    // poll skips negative descriptors, so a finished stream can stay in its slot and the indexes
    // keep matching sinks.
    pollfd pfd[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    // The cap also keeps the value within int: with 2500 ms left this waits at most 1000 ms, then
    // the loop works out the rest again.
    const int n = poll(pfd, 2, int(std::min<int64_t>(left.count(), 1000)));
    if (n < 0 && errno != EINTR) {
      done.timed_out = true;  // cannot watch it any more: never wait without a limit
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up can be reported while data is still in the pipe, so it leads to a read as well;
      // the stream ends when read returns 0.
      if (fds[i] < 0 || !(pfd[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t got = read(fds[i], buf, sizeof buf);
      if (got > 0)
        sinks[i]->append(buf, size_t(got));
      else if (got == 0 || errno != EINTR)
        fds[i] = -1;
    }
  }
  // A helper may close its output and go on running: the limit holds for
  // its end too, not only for its output.
  while (!done.timed_out) {
    // WNOHANG returns at once while the child runs, which lets the loop check the deadline between
    // short sleeps.
    const pid_t r = waitpid(pid, &done.status, WNOHANG);
    if (r == pid) return done;
    if (r < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      done.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The child has not been collected on this path, so pid still names it. The blocking wait below
  // then collects it, leaving no zombie process.
  if (done.timed_out) kill(pid, SIGKILL);
  while (waitpid(pid, &done.status, 0) < 0 && errno == EINTR) {
  }
  return done;
}

// The first non-empty line that begins with "{" (a carriage return before a
// line feed dropped).
std::optional<std::string> reply_line(const std::string& text) {
  // For "log\r\n{\"a\":1}\r\n" the first line is skipped and {"a":1} is returned. A last line
  // without a line feed counts too: end becomes the text's size and pos moves past it, ending the
  // loop. A brace after leading blanks does not match.
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '{') return line;
  }
  return std::nullopt;
}

std::string trim(std::string s) {
  const char* ws = " \t\r\n\f\v";
  const size_t b = s.find_first_not_of(ws);
  // Text made of blanks alone has no first character to keep, and substr would throw if given
  // npos.
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// ---- Reply readers ----------------------------------------------------------------

Result<StrictJson> reply_object(std::string_view line) {
  StrictJsonOptions opts;
  // member takes the first match, so a repeated key would otherwise hide its second value without
  // notice.
  opts.refuse_duplicate_keys = true;
  auto v = parse_strict_json(line, opts);
  if (!v) return fail(error_text(texts::kHelperBadReply, v.error()));
  if (v->kind != StrictJson::Kind::Object) return fail(error_text(texts::kHelperBadReply, "the reply is not an object"));
  return std::move(*v);
}

// The pointer returned here, and passed on by required, points into obj: it is valid as long as
// the parsed reply is alive and unmoved.
const StrictJson* member(const StrictJson& obj, std::string_view key) {
  for (const auto& m : obj.members)
    if (m.key == key) return &m.value;
  return nullptr;
}

Result<const StrictJson*> required(const StrictJson& obj, std::string_view key) {
  const StrictJson* v = member(obj, key);
  if (!v) return fail(error_text(texts::kHelperBadReply, "missing field `" + std::string(key) + "`"));
  return v;
}

// Digits only: "-1" is a signed number here and is refused, never wrapped.
Result<uint32_t> u32_field(const StrictJson& obj, std::string_view key) {
  auto v = required(obj, key);
  if (!v) return fail(v.error());
  // The range is tested before the cast: 4294967295 passes, while 4294967296 is refused instead of
  // wrapping to 0.
  if ((*v)->kind != StrictJson::Kind::Unsigned || (*v)->u > UINT32_MAX)
    return fail(error_text(texts::kHelperBadReply, "`" + std::string(key) + "` is not an unsigned 32-bit integer"));
  return uint32_t((*v)->u);
}

// All or nothing: one bad item fails the whole list, while an empty list is a valid answer.
Result<std::vector<uint32_t>> u32_list(const StrictJson& obj, std::string_view key) {
  auto v = required(obj, key);
  if (!v) return fail(v.error());
  if ((*v)->kind != StrictJson::Kind::Array)
    return fail(error_text(texts::kHelperBadReply, "`" + std::string(key) + "` is not a list"));
  std::vector<uint32_t> out;
  for (const auto& item : (*v)->items) {
    if (item.kind != StrictJson::Kind::Unsigned || item.u > UINT32_MAX)
      return fail(error_text(texts::kHelperBadReply, "`" + std::string(key) + "` holds a value that is not an unsigned 32-bit integer"));
    out.push_back(uint32_t(item.u));
  }
  return out;
}

// ---- Information cache -----------------------------------------------------------

using InfoCache = std::list<std::pair<std::string, NikonInfo>>;  // least recently used first
Poisonable<InfoCache>& info_cache() {
  static Poisonable<InfoCache> cache;
  return cache;
}

Status require_nikon_raw(const fs::path& p) {
  if (!is_nikon_raw_path(p)) return fail(std::string(texts::kNotNikonRaw));
  return ok();
}

}  // namespace

// ---- Helper folder -------------------------------------------------------------------

void init_nikon_sdk_dir(const fs::path& resources) {
  // The first folder set stays. A call after an earlier init or a test replacement changes
  // nothing, whereas the replacement function below overwrites whatever is there.
  std::lock_guard<std::mutex> g(g_dir_lock);
  if (!g_sdk_dir) g_sdk_dir = resources / "nikon-sdk";
}

void replace_nikon_sdk_dir_for_tests(const fs::path& sdk_dir) {
  std::lock_guard<std::mutex> g(g_dir_lock);
  g_sdk_dir = sdk_dir;
}

fs::path nikon_helper_program(const fs::path& sdk_dir) { return sdk_dir / "SdkRunner.app/Contents/MacOS/sdkrunner"; }
fs::path nikon_profile_path(const fs::path& sdk_dir) { return sdk_dir / "Profiles/NKsRGB.icm"; }

Result<fs::path> nikon_sdk_dir() {
  std::optional<fs::path> dir;
  {
    // The path is copied out so that the disk check below runs without the lock. That check is
    // repeated on each call, so a helper removed or added later is noticed.
    std::lock_guard<std::mutex> g(g_dir_lock);
    dir = g_sdk_dir;
  }
  std::error_code ec;
  if (!dir || !fs::is_regular_file(nikon_helper_program(*dir), ec)) return fail(std::string(texts::kNikonSdkMissing));
  return *dir;
}

// A run reads the limit once, just after its child has started; a change made later does not move
// that run's deadline.
void set_nikon_helper_time_limit(std::chrono::milliseconds limit) { g_time_limit_ms.store(limit.count()); }

uint64_t nikon_helper_runs() { return g_runs.load(); }

// run_nikon_helper does not take this lock itself. A caller that needs runs one at a time holds it
// around the call, as nikon_auto_white_balance does.
PoisonableMutex& nikon_helper_lock() {
  static PoisonableMutex lock;
  return lock;
}

Result<std::string> run_nikon_helper(const fs::path& sdk_dir, std::string_view word, const fs::path& raw,
                                     const fs::path& output, const std::vector<std::string>& extra) {
  // The helper gets its arguments by position: word, photo, output, profile, then the extras.
  // Queries without an output pass an empty path, which still fills its place and keeps the
  // profile fourth.
  std::vector<std::string> args{std::string(word), raw.string(), output.string(), nikon_profile_path(sdk_dir).string()};
  args.insert(args.end(), extra.begin(), extra.end());
  auto done = spawn_and_wait(nikon_helper_program(sdk_dir), sdk_dir, args);
  if (!done) return fail(done.error());
  // Tested before the exit status, because a child killed at the deadline did not exit normally
  // and would otherwise be reported as a helper failure.
  if (done->timed_out) return fail(std::string(texts::kHelperTimedOut));
  if (!WIFEXITED(done->status) || WEXITSTATUS(done->status) != 0)
    return fail(error_text(texts::kHelperFailed, trim(lossy_utf8(done->err))));
  auto line = reply_line(lossy_utf8(done->out));
  if (!line) return fail(std::string(texts::kHelperNoReply));
  return std::move(*line);
}

Result<NikonInfo> parse_nikon_info(std::string_view line) {
  auto obj = reply_object(line);
  if (!obj) return fail(obj.error());
  NikonInfo info;
  auto exposure = required(*obj, "exposure");
  if (!exposure) return fail(exposure.error());
  if ((*exposure)->kind != StrictJson::Kind::Bool)
    return fail(error_text(texts::kHelperBadReply, "`exposure` is not a boolean"));
  info.exposure = (*exposure)->boolean;
  // Each reply key is paired with the field it fills, and all four are required. A new list needs
  // an entry here and in nikon_info_to_json, which writes the same keys.
  struct {
    const char* key;
    std::vector<uint32_t>* into;
  } lists[] = {{"pictureControls", &info.picture_controls},
               {"whiteBalances", &info.white_balances},
               {"noiseReductions", &info.noise_reductions},
               {"activeDLightings", &info.active_d_lightings}};
  for (auto& l : lists) {
    auto v = u32_list(*obj, l.key);
    if (!v) return fail(v.error());
    *l.into = std::move(*v);
  }
  return info;
}

// Zero is accepted here; nikon_full_size refuses it afterwards.
Result<Dimensions> parse_dimensions(std::string_view line) {
  auto obj = reply_object(line);
  if (!obj) return fail(obj.error());
  auto w = u32_field(*obj, "width");
  if (!w) return fail(w.error());
  auto h = u32_field(*obj, "height");
  if (!h) return fail(h.error());
  return Dimensions{*w, *h};
}

Result<AutoWhiteBalance> parse_auto_white_balance(std::string_view line) {
  auto obj = reply_object(line);
  if (!obj) return fail(obj.error());
  auto t = u32_field(*obj, "colorTemperature");
  if (!t) return fail(t.error());
  auto tint = required(*obj, "tint");
  if (!tint) return fail(tint.error());
  // Unlike the temperature, the tint may be negative or have a fraction.
  if (!(*tint)->is_number()) return fail(error_text(texts::kHelperBadReply, "`tint` is not a number"));
  return AutoWhiteBalance{*t, (*tint)->as_double()};
}

std::string nikon_info_to_json(const NikonInfo& info) {
  // Values are joined by hand: 1 and 2 give [1,2], and no values give []. Keys are fixed and
  // values are numbers or booleans, so nothing needs escaping.
  auto list = [](const std::vector<uint32_t>& v) {
    std::string s = "[";
    for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + std::to_string(v[i]);
    return s + "]";
  };
  return std::string("{\"exposure\":") + (info.exposure ? "true" : "false") +
         ",\"pictureControls\":" + list(info.picture_controls) + ",\"whiteBalances\":" + list(info.white_balances) +
         ",\"noiseReductions\":" + list(info.noise_reductions) +
         ",\"activeDLightings\":" + list(info.active_d_lightings) + "}";
}

// stat follows symbolic links, so a link reports its target's time. Nanoseconds are kept to tell
// apart two writes within one second.
Result<FileTime> file_time(const fs::path& p) {
  struct stat st {};
  if (stat(p.c_str(), &st) != 0) return fail(os_error_text(errno));
  return FileTime{int64_t(st.st_mtim.tv_sec), uint32_t(st.st_mtim.tv_nsec)};
}

std::string nikon_render_key(const fs::path& raw, const NikonDevelop& settings, FileTime raw_time,
                             FileTime helper_time) {
  // Each text is closed by 0xFF, a byte that valid UTF-8 does not contain, so "ab" then "c" hashes
  // differently from "a" then "bc". The times have fixed widths and need no separator. Changing
  // the tag, the order or a width renames every render, and files stored under old names are no
  // longer found.
  SipHasher13 h;
  h.write(std::string_view("nikon-sdk-srgb-v3"));
  h.write_u8(0xFF);
  h.write(std::string_view(raw.native()));
  h.write_u8(0xFF);
  h.write_i64(raw_time.sec);
  h.write_u32(raw_time.nsec);
  h.write_i64(helper_time.sec);
  h.write_u32(helper_time.nsec);
  h.write(nikon_develop_to_json(settings));
  h.write_u8(0xFF);
  return "nikon-" + hex16(h.finish()) + ".png";
}

Result<NikonInfo> query_nikon_info(const fs::path& image) {
  auto dir = nikon_sdk_dir();
  if (!dir) return fail(dir.error());
  auto image_time = file_time(image);
  if (!image_time) return fail(image_time.error());
  auto helper_time = file_time(nikon_helper_program(*dir));
  if (!helper_time) return fail(helper_time.error());
  // The render key with default settings serves as the cache key. A changed photo or helper gets a
  // new key, and the outdated entry stays until it is pushed out or the cache is cleared.
  const std::string key = nikon_render_key(image, NikonDevelop{}, *image_time, *helper_time);
  // Held through the helper run below, so a second query for the same photo waits and then finds
  // the stored entry. Queries for other photos wait too.
  auto cache = info_cache().lock();
  if (!cache) return fail(cache.error());
  InfoCache& entries = **cache;
  for (auto it = entries.begin(); it != entries.end(); ++it)
    if (it->first == key) {
      // splice moves the node to the most recently used end without copying it, so back() is the
      // entry just found.
      entries.splice(entries.end(), entries, it);
      return entries.back().second;
    }
  // Checked on a miss alone: a hit has the same path in its key and passed this check before it
  // was stored. Failures return before the insertion, so the next query asks the helper again.
  TRY_STATUS(require_nikon_raw(image));
  auto line = run_nikon_helper(*dir, "info", image, fs::path(), {});
  if (!line) return fail(line.error());
  auto info = parse_nikon_info(*line);
  if (!info) return fail(info.error());
  // Dropping the front entry first keeps the list within kNikonInfoCacheSize.
  if (entries.size() >= kNikonInfoCacheSize) entries.pop_front();
  entries.emplace_back(key, *info);
  return info;
}

void clear_nikon_info_cache() { info_cache().lock_ignoring_poison()->clear(); }

Result<std::pair<uint32_t, uint32_t>> nikon_full_size(const fs::path& image) {
  if (!utf8::is_valid(image.native())) return fail(std::string(texts::kPathNotUtf8));
  auto dir = nikon_sdk_dir();
  if (!dir) return fail(dir.error());
  TRY_STATUS(require_nikon_raw(image));
  auto line = run_nikon_helper(*dir, "info", image, fs::path(), {});
  if (!line) return fail(line.error());
  auto size = parse_dimensions(*line);
  if (!size) return fail(size.error());
  if (size->width == 0 || size->height == 0) return fail(std::string(texts::kNikonBadSize));
  auto head = exif::read_exif_head(image);
  if (!head) return fail(head.error());
  auto block = exif::find_exif_block(*head);
  if (!block) return fail(error_text(texts::kCropSizeUnreadable, block.error()));
  auto fields = exif::read_exif_fields(*block);
  if (!fields) return fail(error_text(texts::kCropSizeUnreadable, fields.error()));
  uint32_t w = size->width, h = size->height;
  // Orientations 5 to 8 lie on their side, so 6000 x 4000 with orientation 6 becomes 4000 x 6000.
  // A missing or oddly typed orientation leaves the size as it is, whereas an unreadable EXIF
  // block has already failed the call above.
  if (const exif::TiffEntry* e = fields->tiff_field(exif::kTagOrientation);
      e && e->count > 0 && (e->type == exif::kByte || e->type == exif::kShort || e->type == exif::kLong))
    if (auto o = fields->reader.unsigned_value(*e); o && *o >= 5 && *o <= 8) std::swap(w, h);
  return std::pair{w, h};
}

Result<AutoWhiteBalance> nikon_auto_white_balance(const fs::path& image) {
  // Held until the function returns, covering the whole helper run. The result is not cached, so
  // each call that gets that far starts the helper.
  auto held = nikon_helper_lock().lock();
  if (!held) return fail(held.error());
  auto dir = nikon_sdk_dir();
  if (!dir) return fail(dir.error());
  TRY_STATUS(require_nikon_raw(image));
  auto line = run_nikon_helper(*dir, "nksc-auto-wb", image, fs::path(), {});
  if (!line) return fail(line.error());
  return parse_auto_white_balance(*line);
}

}  // namespace tarvilo
