#include "core/file_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/fd_io.h"
#include "core/os_error.h"

namespace tarvilo {

namespace {

std::unexpected<CopyError> copy_fail(int err) { return std::unexpected(CopyError{os_error_text(err), err}); }
std::unexpected<CopyError> copy_fail(std::string text) { return std::unexpected(CopyError{std::move(text), 0}); }

}  // namespace

int copy_to_end(int in, uint64_t offset, int out) {
  // copy_file_range moves the bytes without a trip through user space; some
  // file systems (and older kernels across mounts) refuse it, and then a
  // plain read/write loop does the same job.
  loff_t at = static_cast<loff_t>(offset);
  bool moved_any = false;
  for (;;) {
    ssize_t n = ::copy_file_range(in, &at, out, nullptr, size_t{1} << 30, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (!moved_any && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) break;
      return errno;
    }
    if (n == 0) return 0;
    moved_any = true;
  }
  std::vector<char> buf(1 << 20);
  for (;;) {
    auto got = read_full(in, buf.data(), buf.size(), static_cast<off_t>(at));
    if (!got) return EIO;
    if (*got == 0) return 0;
    if (!write_all(out, std::string_view(buf.data(), *got))) return errno ? errno : EIO;
    at += static_cast<loff_t>(*got);
  }
}

namespace {

// Errors of setting one attribute that say the destination cannot hold it
// (no extended attributes there, a smaller size limit): the copy goes on
// without it, as it would onto a volume without them.
bool unkeepable(int err) { return err == ENOTSUP || err == EOPNOTSUPP || err == E2BIG || err == ERANGE || err == EPERM; }

// The user-namespace extended attributes (Finder tags, "where from" notes and
// the like that other programs keep there); the system's own namespaces
// (security labels, ACLs, trusted) belong to the volume they are on.
int copy_user_xattrs(int in, int out) {
  std::vector<char> names;
  for (;;) {
    ssize_t n = ::flistxattr(in, nullptr, 0);
    if (n < 0) return errno == ENOTSUP || errno == EOPNOTSUPP ? 0 : errno;
    if (n == 0) return 0;
    names.resize(static_cast<size_t>(n));
    n = ::flistxattr(in, names.data(), names.size());
    if (n >= 0) {
      names.resize(static_cast<size_t>(n));
      break;
    }
    if (errno != ERANGE) return errno;  // the list grew meanwhile: ask again
  }
  std::vector<char> value;
  for (size_t at = 0; at < names.size();) {
    const char* name = names.data() + at;
    at += std::char_traits<char>::length(name) + 1;
    if (std::string_view(name).rfind("user.", 0) != 0) continue;
    ssize_t n = ::fgetxattr(in, name, nullptr, 0);
    if (n < 0) continue;  // gone meanwhile
    value.resize(static_cast<size_t>(n));
    n = ::fgetxattr(in, name, value.data(), value.size());
    if (n < 0) continue;
    if (::fsetxattr(out, name, value.data(), static_cast<size_t>(n), 0) != 0) {
      if (errno == ENOTSUP || errno == EOPNOTSUPP) return 0;  // nothing of the kind on this volume
      if (!unkeepable(errno)) return errno;
    }
  }
  return 0;
}

}  // namespace

std::expected<StagedCopy, CopyError> StagedCopy::make(const std::filesystem::path& from,
                                                      const std::filesystem::path& dir, std::string_view name,
                                                      const CopyOptions& opts) {
  UniqueFd in{::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (in.get() < 0) return copy_fail(errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return copy_fail(errno);
  if (!S_ISREG(st.st_mode)) return copy_fail(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) & ~O_NONBLOCK);
  auto temp = Temporary::open(dir, name, kCopyTempExtension);
  if (!temp) return copy_fail(temp.error());
  const int out = temp->fd();
  if (int err = copy_to_end(in.get(), 0, out)) return copy_fail(err);
  // Attributes of the user namespace need write permission on the file:
  // they go before the bits of a read-only photo do.
  if (int err = copy_user_xattrs(in.get(), out)) return copy_fail(err);
  // The umask trimmed the bits at creation; the copy carries the source's.
  if (::fchmod(out, st.st_mode & 07777) != 0) return copy_fail(errno);
  if (opts.keep_mtime) {
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out, times) != 0) return copy_fail(errno);
  }
  if (opts.flush && ::fsync(out) != 0) return copy_fail(errno);
  if (auto closed = temp->close_checked(); !closed) return copy_fail(closed.error());
  return StagedCopy(std::move(*temp), opts.flush);
}

int StagedCopy::publish(const std::filesystem::path& to) {
  if (int err = temp_.link_as(to)) return err;
  return flush_ ? fsync_dir(to.parent_path()) : 0;
}

std::expected<void, CopyError> copy_file_exclusive(const std::filesystem::path& from, const std::filesystem::path& to,
                                                   const CopyOptions& opts) {
  auto staged = StagedCopy::make(from, to.parent_path(), to.filename().native(), opts);
  if (!staged) return std::unexpected(staged.error());
  if (int err = staged->publish(to)) return copy_fail(err);
  return {};
}

}  // namespace tarvilo
