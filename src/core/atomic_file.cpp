#include "core/atomic_file.h"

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

std::string random_suffix() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char* alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s(10, 'x');
  for (char& c : s) c = alphabet[rng() % 36];
  return s;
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

}  // namespace

Result<TempFile> create_temp_file(const fs::path& dir, std::string_view stem, std::string_view ext) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = "." + std::string(stem) + "." + random_suffix() + "." + std::string(ext);
    fs::path p = dir / name;
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0) return TempFile{p, fd};
    if (errno != EEXIST) return fail(os_error_text(errno));
  }
  return fail(os_error_text(EEXIST));
}

Status write_file_atomic(const fs::path& target, std::string_view bytes, const AtomicWriteOptions& opts) {
  fs::path dir = target.parent_path();
  auto tmp = create_temp_file(dir, target.filename().native(), opts.temp_extension);
  if (!tmp) return fail(tmp.error());
  auto cleanup = [&](std::string err) -> Status {
    ::close(tmp->fd);
    ::unlink(tmp->path.c_str());
    return fail(std::move(err));
  };
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) ::fchmod(tmp->fd, st.st_mode & 07777);
  if (auto w = write_all(tmp->fd, bytes); !w) return cleanup(w.error());
  if (opts.mtime) {
    // A file system that cannot keep the time still gets the new contents.
    struct timespec times[2] = {{0, UTIME_OMIT}, *opts.mtime};
    (void)::futimens(tmp->fd, times);
  }
  if (opts.flush && ::fsync(tmp->fd) != 0) return cleanup(os_error_text(errno));
  if (::close(tmp->fd) != 0) {
    int err = errno;
    ::unlink(tmp->path.c_str());
    return fail(os_error_text(err));
  }
  if (::rename(tmp->path.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp->path.c_str());
    return fail(os_error_text(err));
  }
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
