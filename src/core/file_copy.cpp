#include "core/file_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/fd_io.h"
#include "core/os_error.h"

namespace tarvilo {

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::unexpected<CopyError> copy_fail(int err) { return std::unexpected(CopyError{os_error_text(err), err}); }

// copy_file_range moves the bytes without a trip through user space; some
// file systems (and older kernels across mounts) refuse it, and then a plain
// read/write loop does the same job.
int copy_bytes(int in, int out, uint64_t size) {
  uint64_t done = 0;
  while (done < size) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (done == 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) break;
      return errno;
    }
    if (n == 0) return 0;  // the source shrank meanwhile: copy what there is
    done += static_cast<uint64_t>(n);
  }
  if (done >= size) return 0;
  std::vector<char> buf(1 << 20);
  for (;;) {
    auto got = read_full(in, buf.data(), buf.size());
    if (!got) return EIO;
    if (*got == 0) return 0;
    if (!write_all(out, std::string_view(buf.data(), *got))) return errno ? errno : EIO;
    if (*got < buf.size()) return 0;
  }
}

}  // namespace

std::expected<void, CopyError> copy_file_exclusive(const std::filesystem::path& from, const std::filesystem::path& to,
                                                   const CopyOptions& opts) {
  Fd in{::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (in.fd < 0) return copy_fail(errno);
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return copy_fail(errno);
  if (!S_ISREG(st.st_mode)) return copy_fail(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  ::fcntl(in.fd, F_SETFL, ::fcntl(in.fd, F_GETFL) & ~O_NONBLOCK);
  Fd out{::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777)};
  if (out.fd < 0) return copy_fail(errno);
  auto undo = [&](int err) {
    ::unlink(to.c_str());
    return copy_fail(err);
  };
  if (int err = copy_bytes(in.fd, out.fd, static_cast<uint64_t>(st.st_size))) return undo(err);
  // The umask trimmed the bits at creation; the copy carries the source's.
  if (::fchmod(out.fd, st.st_mode & 07777) != 0) return undo(errno);
  if (opts.keep_mtime) {
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out.fd, times) != 0) return undo(errno);
  }
  if (opts.flush && ::fsync(out.fd) != 0) return undo(errno);
  int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0 && opts.flush) return undo(errno);
  return {};
}

}  // namespace tarvilo
