/*
 * Decides which folder holds the cache for this run and carries out a move that an earlier run
 * only recorded. Start-up runs in one direction: the settings are loaded, a pending move is tried,
 * the folder and the state record are published, and a notice is shown if there is one. The move
 * makes its checks before it writes, then copies, saves the settings, and deletes the old files
 * last, so a stop before the deletion leaves the source complete. Failures travel up as text,
 * gaining prefixes on the way.
 */
#include "cache/cache_location.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>

#include "commands/shell_api.h"
#include "cache/cache_root.h"
#include "cache/texts.h"
#include "core/atomic_file.h"
#include "core/errors.h"
#include "core/fd_io.h"
#include "core/os_error.h"
#include "core/paths.h"

namespace tarvilo {

namespace fs = std::filesystem;

namespace {

std::string prefixed(std::string_view sentence, std::string_view cause) {
  return std::string(sentence) + std::string(cause);
}

// The root counts as an element, so "/a/b" gives "/", "a", "b". A leading "." is kept, which makes
// "./a" and "a" different lists.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    // Doubled and trailing separators give empty elements and an inner "."
    // stays in the same folder: neither names anything, so "/a//./b/" and
    // "/a/b" are one folder. ".." is kept: past a link it may go elsewhere.
    if (part.empty() || (part == "." && !out.empty())) continue;
    out.push_back(part.native());
  }
  return out;
}

// canonical fails for a path that does not exist, such as a destination still to be created; that
// path is then used as given instead of being an error.
fs::path resolved_or_given(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::canonical(p, ec);
  return ec ? p : r;
}

// True for equal lists too. Whole elements are compared, so "/a/bc" is not within "/a/b" although
// the text starts the same. The size test must come first: it keeps std::equal from reading past
// the end of inner.
bool is_within(const std::vector<std::string>& inner, const std::vector<std::string>& outer) {
  return inner.size() >= outer.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

// Closes the descriptor on every return path. Code that needs the result of close takes the number
// out first by setting fd to -1.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Byte-for-byte comparison in 64 KiB chunks; the destination's path in the
// refusal tells the user which file is in the way.
Status same_contents(const fs::path& source, const fs::path& dest) {
  Fd a(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (a.fd < 0) return fail(os_error_text(errno));
  Fd b(::open(dest.c_str(), O_RDONLY | O_CLOEXEC));
  if (b.fd < 0) return fail(os_error_text(errno));
  struct stat sa {}, sb {};
  if (::fstat(a.fd, &sa) != 0 || ::fstat(b.fd, &sb) != 0) return fail(os_error_text(errno));
  std::string differs = prefixed(texts::kCacheDestDiffers, path_text(dest));
  // Different sizes settle the answer without reading any data.
  if (sa.st_size != sb.st_size) return fail(differs);
  std::vector<char> ba(65536), bb(65536);
  for (;;) {
    auto n = read_full(a.fd, ba.data(), ba.size());
    if (!n) return fail(n.error());
    if (*n == 0) return ok();
    // Asks for exactly as many bytes as the source gave, so both buffers cover the same range. A
    // shorter answer means the destination ended early, although the sizes matched at the start.
    auto m = read_full(b.fd, bb.data(), *n);
    if (!m) return fail(m.error());
    if (*m < *n) return fail("failed to fill whole buffer");
    if (!std::equal(ba.begin(), ba.begin() + static_cast<long>(*n), bb.begin())) return fail(differs);
  }
}

// Copies one file through the migration temporary: the final name appears
// only once the copy is complete and on the device.
Status copy_through_temp(const fs::path& from, const fs::path& temp, const fs::path& to) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return fail(os_error_text(errno));
  // O_EXCL refuses a name that already exists, even a link, so the copy cannot write into
  // something else. The caller therefore has to clear the temporary name before each copy.
  Fd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (out.fd < 0) return fail(os_error_text(errno));
  char buf[8192];
  for (;;) {
    auto n = read_full(in.fd, buf, sizeof buf);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    TRY_STATUS(write_all(out.fd, std::string_view(buf, *n)));
  }
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return fail(os_error_text(errno));
  // Carries over the modification time and leaves the access time alone. Pruning judges age and
  // order by modification time, so without this old files would count as new after a move. It has
  // to follow the last write, which would set the time again, and precede fsync, so that the time
  // is flushed too.
  struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
  if (::futimens(out.fd, times) != 0) return fail(os_error_text(errno));
  if (::fsync(out.fd) != 0) return fail(os_error_text(errno));
  int fd = out.fd;
  // Disowned before close, so the destructor does not close the same number a second time; by then
  // it could belong to another open file.
  out.fd = -1;
  if (::close(fd) != 0) return fail(os_error_text(errno));
  // Both names are in the destination folder, so the rename stays within one folder and swaps the
  // finished file in as a single step.
  if (::rename(temp.c_str(), to.c_str()) != 0) return fail(os_error_text(errno));
  return ok();
}

std::string move_failed(std::string_view reason) { return prefixed(texts::kMoveFailedPrefix, reason); }

// A missing member and a null both give an empty optional, which is a success. Another type is an
// error: the number 5 for "directory" gives "invalid type for `directory`: number, expected a
// string or null".
Result<std::optional<std::string>> settings_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string())
    return fail(std::string("invalid type for `") + key + "`: " + it->type_name() + ", expected a string or null");
  std::string value = it->get<std::string>();
  // The system calls end a path at its first NUL byte: "/a\u0000b" would
  // quietly name "/a", and a move would copy and delete files of that folder.
  if (value.find('\0') != std::string::npos) return fail(std::string(texts::kNulInPath));
  return std::optional<std::string>(std::move(value));
}

// An absent value passes, since it means the default folder or no pending move.
bool is_absolute_text(const std::optional<std::string>& v) { return !v || (!v->empty() && (*v)[0] == '/'); }

}  // namespace

Result<CacheLocationSettings> parse_cache_location_settings(std::string_view bytes) {
  std::set<std::string> seen;
  std::string duplicate;
  Json j;
  try {
    // The callback sees every member name of the top-level object; a known
    // member given twice would otherwise silently keep the last value.
    j = Json::parse(bytes, [&](int depth, Json::parse_event_t event, Json& parsed) {
      // Depth 1 limits the check to the outermost object; the same names deeper down are ignored.
      // For {"directory":"/a","directory":"/b"} the second insert fails and "directory" is
      // remembered. Only the first duplicate found is kept, and it is reported after parsing, so a
      // syntax error takes precedence.
      if (event == Json::parse_event_t::key && depth == 1 && parsed.is_string()) {
        std::string key = parsed.get<std::string>();
        if ((key == "directory" || key == "pending") && !seen.insert(key).second && duplicate.empty()) duplicate = key;
      }
      return true;
    });
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
  if (!duplicate.empty()) return fail("duplicate field `" + duplicate + "`");
  // Valid JSON can still be something else: "[]" ends here with "invalid type: array, expected
  // struct Settings".
  if (!j.is_object()) return fail(std::string("invalid type: ") + j.type_name() + ", expected struct Settings");
  CacheLocationSettings s;
  auto dir = settings_member(j, "directory");
  if (!dir) return fail(dir.error());
  auto pending = settings_member(j, "pending");
  if (!pending) return fail(pending.error());
  s.directory = std::move(*dir);
  s.pending = std::move(*pending);
  return s;
}

bool same_components(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

bool same_location(const fs::path& a, const fs::path& b) {
  return same_components(resolved_or_given(a), resolved_or_given(b));
}

std::optional<std::string> check_cache_move(const fs::path& source, const fs::path& destination) {
  auto s = components(resolved_or_given(source));
  auto d = components(resolved_or_given(destination));
  // Overlap is refused in both directions, because copying into or out of a nested folder would
  // mix the two sets of files. Equal folders are refused as well, so the caller must handle that
  // case before asking.
  if (is_within(s, d) || is_within(d, s)) return std::string(texts::kMoveOverlap);
  struct stat st {};
  // A failing lstat is no refusal here: the destination may simply not exist yet, and other causes
  // show up in the later steps. A final symbolic link is judged itself when the path has no
  // trailing slash, so it is refused even if it leads to a folder.
  if (::lstat(destination.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  return std::string(texts::kMoveDestNotFolder);
}

Result<std::vector<fs::path>> list_cache_files(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    if (errno == ENOENT) return std::vector<fs::path>{};
    return fail(os_error_text(errno));
  }
  std::vector<fs::path> files;
  std::string error;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // must be zero before each call.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) error = os_error_text(errno);
      // Errors leave the loop instead of returning, so that the folder is closed on every path.
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    // Some file systems do not report the type in the listing, so it is read from the entry itself
    // without following links. Whatever is not a regular file becomes DT_DIR, merely to fail the
    // next test.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        error = os_error_text(errno);
        break;
      }
      type = S_ISREG(st.st_mode) ? DT_REG : DT_DIR;
    }
    if (type != DT_REG) {
      error = std::string(texts::kCacheNotRegularFiles);
      break;
    }
    files.push_back(dir / fs::path(std::string(name)));
  }
  ::closedir(d);
  if (!error.empty()) return fail(error);
  return files;
}

Result<std::vector<fs::path>> cache_dirs_identical(const fs::path& source, const fs::path& destination) {
  auto source_files = list_cache_files(source);
  if (!source_files) return fail(source_files.error());
  auto dest_files = list_cache_files(destination);
  if (!dest_files) return fail(dest_files.error());
  // list_cache_files builds its paths as folder / name, so source / name below matches these
  // entries exactly.
  std::set<fs::path> listed(source_files->begin(), source_files->end());
  for (const auto& file : *dest_files) {
    fs::path name = file.filename();
    if (name.empty() || name == "." || name == "..") return fail(std::string(texts::kCacheBadName));
    // A partial copy left by an interrupted move is not compared; complete_pending_move deletes it
    // before copying.
    if (name == kMigrationTempName) continue;
    fs::path counterpart = source / name;
    // A destination file unknown to the source is refused, because the move must not mix foreign
    // files into the cache.
    if (!listed.count(counterpart)) return fail(prefixed(texts::kCacheDestDiffers, path_text(file)));
    TRY_STATUS(same_contents(counterpart, file));
  }
  return *source_files;
}

Status save_cache_location(const CacheLocationState& state, const fs::path& directory,
                           const std::optional<fs::path>& pending) {
  Json j = Json::object();
  // The default folder is stored as null, not as a path, so a later start uses whatever default it
  // computes then.
  j["directory"] = same_components(directory, state.default_dir) ? Json(nullptr) : Json(directory.native());
  j["pending"] = pending ? Json(pending->native()) : Json(nullptr);
  std::string text;
  try {
    text = j.dump(2);
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
  fs::path parent = state.settings_file.parent_path();
  if (parent.empty()) return fail(std::string(texts::kSettingsPathInvalid));
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail(os_error_text(ec));
  fs::path temp = state.settings_file;
  // Turns "cache-location.json" into "cache-location.json.tmp" in the same folder, which lets the
  // rename below replace the old file in one step.
  temp.replace_extension("json.tmp");
  auto failed = [&](std::string text) -> Status {
    ::unlink(temp.c_str());
    return fail(std::move(text));
  };
  // O_NOFOLLOW: a link planted at the temporary name must not redirect the write.
  Fd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (out.fd < 0) return failed(os_error_text(errno));
  if (auto w = write_all(out.fd, text); !w) return failed(w.error());
  // The data is flushed before the rename, so the final name does not come to stand for content
  // that has not reached the device.
  if (::fsync(out.fd) != 0) return failed(os_error_text(errno));
  int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0) return failed(os_error_text(errno));
  if (::rename(temp.c_str(), state.settings_file.c_str()) != 0)
    return failed(prefixed(texts::kSettingsSaveFailed, os_error_text(errno)));
  // The rename itself reaches the device only with the folder.
  int dfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new file is already in place here, so a folder that cannot be opened or flushed does not
  // turn the save into a failure.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return ok();
}

Result<Json> cache_location_status(const CacheLocationState& state) {
  Json j = Json::object();
  j["currentDirectory"] = state.current_dir.native();
  j["defaultDirectory"] = state.default_dir.native();
  j["pendingDirectory"] = state.pending_dir ? Json(state.pending_dir->native()) : Json(nullptr);
  try {
    (void)j.dump();  // the answer is sent as text: refuse what cannot be written
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
  return j;
}

// A returned text can mean a refused or failed move, in which case pending_dir stays set and the
// next start tries again, or a completed move that left old files behind. No value means there was
// nothing to do or nothing to report.
std::optional<std::string> complete_pending_move(CacheLocationState& state) {
  if (!state.pending_dir) return std::nullopt;
  const fs::path old_dir = state.current_dir;
  const fs::path new_dir = *state.pending_dir;
  std::error_code ec;

  // A missing default folder is just an empty cache. A missing chosen folder, for example on a
  // drive that is not mounted, would also list as empty, and the move would then switch away from
  // files that still exist.
  if (!same_components(old_dir, state.default_dir) && !fs::is_directory(old_dir, ec))
    return move_failed(prefixed(texts::kMoveSourceMissing, path_text(old_dir)));

  // Both paths lead to the same folder, so only the pending entry is cleared and no file is
  // touched. This has to come before check_cache_move, which would refuse it as an overlap, and
  // before the deletion at the end, which would remove the only copy.
  if (same_location(old_dir, new_dir)) {
    if (auto saved = save_cache_location(state, old_dir, std::nullopt); !saved) return move_failed(saved.error());
    state.pending_dir.reset();
    return std::nullopt;
  }
  if (auto refusal = check_cache_move(old_dir, new_dir)) return move_failed(*refusal);
  // The whole destination is compared before anything is written. If an earlier start copied a.jpg
  // and stopped, a.jpg passes here, the loop below skips it, and only b.jpg is copied.
  auto files = cache_dirs_identical(old_dir, new_dir);
  if (!files) return move_failed(files.error());

  fs::create_directories(new_dir, ec);
  if (ec) return move_failed(prefixed(texts::kCacheDestCreate, os_error_text(ec)));
  const fs::path temp = new_dir / kMigrationTempName;
  struct stat st {};
  // A leftover temporary would make the exclusive create in copy_through_temp fail. lstat also
  // finds a dangling link at that name.
  if (::lstat(temp.c_str(), &st) == 0 && ::unlink(temp.c_str()) != 0) return move_failed(os_error_text(errno));

  for (const auto& file : *files) {
    fs::path name = file.filename();
    if (name.empty() || name == "." || name == "..") return move_failed(texts::kCacheBadName);
    fs::path dest = new_dir / name;
    // An exact copy from an earlier, interrupted move: already verified.
    if (::stat(dest.c_str(), &st) == 0) continue;
    Status copied = copy_through_temp(file, temp, dest);
    ::unlink(temp.c_str());
    if (!copied) return move_failed(prefixed(texts::kCacheCopyFailed, copied.error()));
  }

  // This save is the turning point. Before it, the settings still name the old folder with the
  // move pending; after it, they name the new one. The state in memory changes only once the save
  // has succeeded, so the two agree.
  if (auto saved = save_cache_location(state, new_dir, std::nullopt); !saved) return move_failed(saved.error());
  state.current_dir = new_dir;
  state.pending_dir.reset();

  std::optional<std::string> notice;
  for (const auto& file : *files) {
    // The move already counts as done, so a failed deletion only produces a notice and the loop
    // goes on. With several failures the last one is reported. The old folder itself stays.
    if (::unlink(file.c_str()) != 0) notice = prefixed(texts::kCacheOldFilesLeft, os_error_text(errno));
  }
  return notice;
}

Result<CacheLocationState> load_cache_location(const fs::path& config_dir, const fs::path& default_dir) {
  CacheLocationState state;
  state.settings_file = config_dir / kCacheLocationFileName;
  state.default_dir = default_dir;
  CacheLocationSettings settings;
  int fd = ::open(state.settings_file.c_str(), O_RDONLY | O_CLOEXEC);
  // A missing file is the normal case before any location was saved and leaves both settings
  // empty. Any other failure stops the load, so a chosen folder is not silently replaced by the
  // default.
  if (fd < 0 && errno != ENOENT) return fail(prefixed(texts::kCacheSettingsUnreadable, os_error_text(errno)));
  if (fd >= 0) {
    ::close(fd);
    auto bytes = read_file(state.settings_file);
    if (!bytes) return fail(prefixed(texts::kCacheSettingsUnreadable, bytes.error()));
    auto parsed = parse_cache_location_settings(*bytes);
    if (!parsed) return fail(prefixed(texts::kCacheSettingsUnreadable, parsed.error()));
    settings = std::move(*parsed);
  }
  if (!is_absolute_text(settings.directory) || !is_absolute_text(settings.pending))
    return fail(std::string(texts::kCacheDirMustBeAbsolute));
  state.current_dir = settings.directory ? fs::path(*settings.directory) : default_dir;
  if (settings.pending) state.pending_dir = fs::path(*settings.pending);
  // Runs after current_dir and pending_dir are filled in, since the move reads both and updates
  // them on success. A failed move is only a notice here, not a load error.
  state.startup_notice = complete_pending_move(state);
  return state;
}

namespace {
// Readers take no lock to get the pointer: the release store in publish_cache_location pairs with
// their acquire load, so a non-null pointer leads to a fully built record.
std::atomic<Poisonable<CacheLocationState>*> g_location_state{nullptr};
std::mutex g_location_state_set;
}  // namespace

Poisonable<CacheLocationState>* cache_location_state() { return g_location_state.load(std::memory_order_acquire); }

Result<std::optional<std::string>> publish_cache_location(CacheLocationState state) {
  // The root comes first and can be set only once, so a second call already fails here and leaves
  // the published record as it is.
  TRY_STATUS(set_cache_root_path(state.current_dir));
  std::optional<std::string> notice = std::move(state.startup_notice);
  state.startup_notice.reset();
  std::lock_guard lock(g_location_state_set);
  if (g_location_state.load(std::memory_order_acquire)) return fail(std::string(texts::kCacheStateAlreadySet));
  // Lives for the process; commands lock it for every use.
  g_location_state.store(new Poisonable<CacheLocationState>(std::move(state)), std::memory_order_release);
  return notice;
}

// Has to run before anything asks for the cache folder, because cache_root answers the default
// until the publish step.
Status init_cache_location(const fs::path& config_dir, Shell& shell) {
  auto state = load_cache_location(config_dir, default_cache_dir());
  if (!state) return fail(state.error());
  auto notice = publish_cache_location(std::move(*state));
  if (!notice) return fail(notice.error());
  if (*notice) shell.show_message(std::string(texts::kCacheNoticeTitle), **notice);
  return ok();
}

}  // namespace tarvilo
