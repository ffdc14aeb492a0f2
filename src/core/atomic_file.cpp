#include "core/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "core/fd_io.h"
#include "core/no_replace_rename.h"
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

const char* folder_arg(const fs::path& dir) { return dir.empty() ? "." : dir.c_str(); }

// The writer's lock, taken without waiting: 0, EWOULDBLOCK while another
// holds it, or the errno of a file system that has no locks.
int try_lock(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Gives the open file `fd` the name `to` (never replacing): 0 or the errno.
int link_descriptor(int fd, const fs::path& to) {
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  int rc = ::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW);
  // Without /proc, linking the descriptor itself needs a privilege.
  if (rc != 0 && errno == ENOENT && ::access("/proc/self/fd", F_OK) != 0)
    rc = ::linkat(fd, "", AT_FDCWD, to.c_str(), AT_EMPTY_PATH);
  return rc == 0 ? 0 : errno;
}

// Gives an unnamed file a unique temporary name in `dir`.
Result<fs::path> link_unnamed(int fd, const fs::path& dir, std::string_view stem, std::string_view ext) {
  bool short_form = false;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path p = dir / temp_name(stem, ext, short_form);
    int err = link_descriptor(fd, p);
    if (err == 0) return p;
    if (err == ENAMETOOLONG && !short_form) {
      short_form = true;
      continue;
    }
    if (err != EEXIST) return fail(os_error_text(err));
  }
  return fail(os_error_text(EEXIST));
}

// Removes dir/name when its writer is gone. The lock says so exactly; where
// the file cannot be locked, its age decides.
bool remove_abandoned_at(int dfd, const char* name, time_t now, int min_age_seconds) {
  struct stat st {};
  if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
  // Network file systems lock exclusively only what is open for writing;
  // a read-only copy in the making is still lockable for reading's sake.
  int fd = ::openat(dfd, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) fd = ::openat(dfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  int lock = fd >= 0 ? try_lock(fd) : EBADF;
  bool gone = lock == 0;
  if (lock != 0 && lock != EWOULDBLOCK) gone = now - st.st_ctim.tv_sec >= min_age_seconds;
  if (gone && fd >= 0) {
    // Still the file that was locked under that name.
    struct stat held {}, named {};
    gone = ::fstat(fd, &held) == 0 && ::fstatat(dfd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(held, named);
  }
  bool removed = gone && ::unlinkat(dfd, name, 0) == 0;
  if (fd >= 0) ::close(fd);
  return removed;
}

time_t now_seconds() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec;
}

}  // namespace

bool lock_new_temporary(int fd) {
  int err = try_lock(fd);
  if (err == EWOULDBLOCK) return false;
  if (err != 0) return true;  // no locks here: the age rule keeps sweeps off it
  // A sweep that opened the file in the instant before our lock has removed
  // it: the name is no longer ours.
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_nlink > 0;
}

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

bool remove_abandoned_temporary(const fs::path& path, int min_age_seconds) {
  int dfd = ::open(folder_arg(path.parent_path()), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return false;
  bool removed = remove_abandoned_at(dfd, path.filename().c_str(), now_seconds(), min_age_seconds);
  ::close(dfd);
  return removed;
}

size_t remove_stale_temporaries(const fs::path& dir, std::string_view stem, std::string_view ext,
                                int min_age_seconds) {
  DIR* d = ::opendir(folder_arg(dir));
  if (!d) return 0;
  const int dfd = ::dirfd(d);
  const time_t now = now_seconds();
  size_t removed = 0;
  while (struct dirent* e = ::readdir(d)) {
    if (!is_temporary_name(e->d_name, stem, ext)) continue;
    if (remove_abandoned_at(dfd, e->d_name, now, min_age_seconds)) ++removed;
  }
  ::closedir(d);
  return removed;
}

Result<TempFile> create_temp_file(const fs::path& dir, std::string_view stem, std::string_view ext) {
  bool short_form = false;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path p = dir / temp_name(stem, ext, short_form);
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0) {
      if (lock_new_temporary(fd)) return TempFile{p, fd};
      ::close(fd);  // taken by a sweep, which removes it
      continue;
    }
    if (errno == ENAMETOOLONG && !short_form) {
      short_form = true;
      continue;
    }
    if (errno != EEXIST) return fail(os_error_text(errno));
  }
  return fail(os_error_text(EEXIST));
}

int fsync_dir(const fs::path& dir) {
  int fd = ::open(folder_arg(dir), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  return rc != 0 && err != EINVAL ? err : 0;
}

Result<Temporary> Temporary::open(const fs::path& dir, std::string_view stem, std::string_view ext) {
  Temporary t;
  t.dir_ = dir;
  t.stem_ = stem;
  t.ext_ = ext;
  t.fd_ = ::open(folder_arg(dir), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (t.fd_ >= 0) {
    // Nobody can see it before its link; locked now, it is never
    // unlocked under a name.
    (void)try_lock(t.fd_);
    return t;
  }
  auto named = create_temp_file(dir, stem, ext);
  if (!named) return fail(named.error());
  t.fd_ = named->fd;
  t.path_ = named->path;
  return t;
}

Temporary::Temporary(Temporary&& o) noexcept
    : fd_(o.fd_), hold_(o.hold_), dir_(std::move(o.dir_)), stem_(std::move(o.stem_)), ext_(std::move(o.ext_)),
      path_(std::move(o.path_)) {
  o.fd_ = -1;
  o.hold_ = -1;
  o.path_.clear();
}

Temporary::~Temporary() {
  // The name goes before the lock: a sweep never finds it unlocked.
  if (!path_.empty()) ::unlink(path_.c_str());
  if (fd_ >= 0) ::close(fd_);
  if (hold_ >= 0) ::close(hold_);
}

Status Temporary::close_checked() {
  if (fd_ < 0) return ok();
  hold_ = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (hold_ < 0) return fail(os_error_text(errno));
  int rc = ::close(fd_);
  int err = errno;
  fd_ = -1;
  if (rc != 0) return fail(os_error_text(err));
  return ok();
}

int Temporary::link_as(const fs::path& to) {
  const int fd = hold_ >= 0 ? hold_ : fd_;
  if (path_.empty()) return link_descriptor(fd, to);
  if (::link(path_.c_str(), to.c_str()) == 0) {
    ::unlink(path_.c_str());
    path_.clear();
    return 0;
  }
  if (errno == EEXIST) return EEXIST;
  // File systems without hard links (FAT, many FUSE ones).
  int err = rename_no_replace(path_, to);
  if (err == 0) path_.clear();
  return err;
}

Status Temporary::rename_over(const fs::path& to) {
  if (path_.empty()) {
    // linkat cannot replace a file: the unnamed file is linked under a
    // unique name and that name renamed over the target.
    auto linked = link_unnamed(hold_ >= 0 ? hold_ : fd_, dir_, stem_, ext_);
    if (!linked) return fail(linked.error());
    path_ = *linked;
  }
  if (::rename(path_.c_str(), to.c_str()) != 0) return fail(os_error_text(errno));
  path_.clear();
  return ok();
}

Status close_and_rename(int fd, const fs::path& temp, const fs::path& target, Status written) {
  if (::close(fd) != 0 && written) written = fail(os_error_text(errno));
  if (written && ::rename(temp.c_str(), target.c_str()) != 0) written = fail(os_error_text(errno));
  if (!written) ::unlink(temp.c_str());
  return written;
}

Status write_file_atomic_with(const fs::path& target, const std::function<Status(int fd)>& write,
                              const AtomicWriteOptions& opts) {
  fs::path dir = target.parent_path();
  const std::string stem = target.filename().native();
  if (opts.remove_stale) (void)remove_stale_temporaries(dir, stem, opts.temp_extension);
  auto tmp = Temporary::open(dir, stem, opts.temp_extension);
  if (!tmp) return fail(tmp.error());
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) ::fchmod(tmp->fd(), st.st_mode & 07777);
  TRY_STATUS(write(tmp->fd()));
  if (opts.mtime) {
    // A file system that cannot keep the time still gets the new contents.
    struct timespec times[2] = {{0, UTIME_OMIT}, *opts.mtime};
    (void)::futimens(tmp->fd(), times);
  }
  if (opts.flush && ::fsync(tmp->fd()) != 0) return fail(os_error_text(errno));
  TRY_STATUS(tmp->close_checked());
  TRY_STATUS(tmp->rename_over(target));
  // The file is already in place; a folder that cannot be flushed (some
  // network file systems) does not make the write a failure.
  if (opts.flush) (void)fsync_dir(dir);
  return ok();
}

Status write_file_atomic(const fs::path& target, std::string_view bytes, const AtomicWriteOptions& opts) {
  return write_file_atomic_with(target, [&](int fd) { return write_all(fd, bytes); }, opts);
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
