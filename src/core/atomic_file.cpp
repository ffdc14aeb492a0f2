#include "core/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "core/fd_io.h"
#include "core/os_error.h"

namespace tarvilo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t kLongRandom = 10;
constexpr size_t kShortRandom = 16;
constexpr std::string_view kShortStem = "tarvilo";

std::string random_suffix(size_t n) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string s(n, 'x');
  for (char& c : s) c = kAlphabet[rng() % kAlphabet.size()];
  return s;
}

bool random_part(std::string_view s, size_t n) {
  return s.size() == n && s.find_first_not_of(kAlphabet) == std::string_view::npos;
}

// A fresh temporary name: the long form names its target; the short form
// serves names too long to take the 13 extra bytes.
std::string temp_name(std::string_view stem, std::string_view ext, bool short_form) {
  if (short_form) return "." + std::string(kShortStem) + "." + random_suffix(kShortRandom) + "." + std::string(ext);
  return "." + std::string(stem) + "." + random_suffix(kLongRandom) + "." + std::string(ext);
}

Status fsync_dir(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0 && err != EINVAL) return fail(os_error_text(err));
  return ok();
}

// Gives an unnamed file a unique temporary name in `dir`.
Result<fs::path> link_unnamed(int fd, const fs::path& dir, std::string_view stem, std::string_view ext) {
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  bool short_form = false;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path p = dir / temp_name(stem, ext, short_form);
    int rc = ::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, p.c_str(), AT_SYMLINK_FOLLOW);
    // Without /proc, linking the descriptor itself needs a privilege.
    if (rc != 0 && errno == ENOENT && ::access("/proc/self/fd", F_OK) != 0)
      rc = ::linkat(fd, "", AT_FDCWD, p.c_str(), AT_EMPTY_PATH);
    if (rc == 0) return p;
    if (errno == ENAMETOOLONG && !short_form) {
      short_form = true;
      continue;
    }
    if (errno != EEXIST) return fail(os_error_text(errno));
  }
  return fail(os_error_text(EEXIST));
}

struct Temporary {
  int fd = -1;
  fs::path path;  // empty while the file has no name
};

// An unnamed file in `dir` where the file system has them, else a named one.
Result<Temporary> open_temporary(const fs::path& dir, std::string_view stem, std::string_view ext) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd >= 0) return Temporary{fd, {}};
  auto named = create_temp_file(dir, stem, ext);
  if (!named) return fail(named.error());
  return Temporary{named->fd, named->path};
}

}  // namespace

bool is_temporary_name(std::string_view name, std::string_view stem, std::string_view ext) {
  if (name.size() < 3 || name.front() != '.') return false;
  std::string tail = "." + std::string(ext);
  if (!name.ends_with(tail)) return false;
  std::string_view body = name.substr(1, name.size() - 1 - tail.size());  // "<stem>.<random>"
  size_t dot = body.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view got_stem = body.substr(0, dot), random = body.substr(dot + 1);
  if (got_stem == kShortStem && random_part(random, kShortRandom)) return true;
  if (!random_part(random, kLongRandom)) return false;
  return stem.empty() || got_stem == stem;
}

size_t remove_stale_temporaries(const fs::path& dir, std::string_view stem, std::string_view ext,
                                int min_age_seconds) {
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return 0;
  const int dfd = ::dirfd(d);
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  size_t removed = 0;
  while (struct dirent* e = ::readdir(d)) {
    if (!is_temporary_name(e->d_name, stem, ext)) continue;
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    // The status-change time: a temporary's modification time may have been
    // set to its target's, which says nothing about when it was written.
    if (now.tv_sec - st.st_ctim.tv_sec < min_age_seconds) continue;
    if (::unlinkat(dfd, e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

Result<TempFile> create_temp_file(const fs::path& dir, std::string_view stem, std::string_view ext) {
  bool short_form = false;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path p = dir / temp_name(stem, ext, short_form);
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0) return TempFile{p, fd};
    if (errno == ENAMETOOLONG && !short_form) {
      short_form = true;
      continue;
    }
    if (errno != EEXIST) return fail(os_error_text(errno));
  }
  return fail(os_error_text(EEXIST));
}

Status write_file_atomic(const fs::path& target, std::string_view bytes, const AtomicWriteOptions& opts) {
  fs::path dir = target.parent_path();
  const std::string stem = target.filename().native();
  if (opts.remove_stale) (void)remove_stale_temporaries(dir, stem, opts.temp_extension);
  auto tmp = open_temporary(dir, stem, opts.temp_extension);
  if (!tmp) return fail(tmp.error());
  auto cleanup = [&](int err) -> Status {
    if (tmp->fd >= 0) ::close(tmp->fd);
    if (!tmp->path.empty()) ::unlink(tmp->path.c_str());
    return fail(os_error_text(err));
  };
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) ::fchmod(tmp->fd, st.st_mode & 07777);
  if (auto w = write_all(tmp->fd, bytes); !w) {
    if (tmp->fd >= 0) ::close(tmp->fd);
    if (!tmp->path.empty()) ::unlink(tmp->path.c_str());
    return fail(w.error());
  }
  if (opts.mtime) {
    // A file system that cannot keep the time still gets the new contents.
    struct timespec times[2] = {{0, UTIME_OMIT}, *opts.mtime};
    (void)::futimens(tmp->fd, times);
  }
  if (opts.flush && ::fsync(tmp->fd) != 0) return cleanup(errno);
  if (tmp->path.empty()) {
    // linkat cannot replace a file: the unnamed file is linked under a
    // unique name and that name renamed over the target.
    auto linked = link_unnamed(tmp->fd, dir, stem, opts.temp_extension);
    if (!linked) {
      ::close(tmp->fd);
      return fail(linked.error());
    }
    tmp->path = *linked;
  }
  if (::close(tmp->fd) != 0) {
    tmp->fd = -1;
    return cleanup(errno);
  }
  tmp->fd = -1;
  if (::rename(tmp->path.c_str(), target.c_str()) != 0) return cleanup(errno);
  // The file is already in place; a folder that cannot be flushed (some
  // network file systems) does not make the write a failure.
  if (opts.flush) (void)fsync_dir(dir);
  return ok();
}

Result<ReadableFile> open_regular_file(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(os_error_text(errno));
  struct stat st {};
  int err = 0;
  if (::fstat(fd, &st) != 0) err = errno;
  else if (!S_ISREG(st.st_mode)) err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  else if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) err = errno;
  if (err != 0) {
    ::close(fd);
    return fail(os_error_text(err));
  }
  return ReadableFile{fd, st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0};
}

Result<std::string> read_file(const fs::path& p) {
  auto opened = open_regular_file(p);
  if (!opened) return fail(opened.error());
  const int fd = opened->fd;
  std::string out;
  // One byte more than the size seen at open ends a steady file in one read;
  // a file that grows meanwhile is still read to its end.
  size_t got = 0;
  for (size_t want = opened->size + 1;; want = got + (size_t{1} << 16)) {
    out.resize(want);
    auto n = read_full(fd, out.data() + got, want - got);
    if (!n) {
      ::close(fd);
      return fail(n.error());
    }
    got += *n;
    if (got < want) break;
  }
  ::close(fd);
  out.resize(got);
  return out;
}

}  // namespace tarvilo
