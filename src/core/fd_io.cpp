/*
 * Repeats system calls until the whole buffer has moved, resuming after short counts and EINTR,
 * and closes owned descriptors, where a negative number means none is held.
 */
#include "core/fd_io.h"

#include <unistd.h>

#include <cerrno>

#include "core/os_error.h"

namespace tarvilo {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // Without this test a self-assignment would close the descriptor and then keep its number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

Result<size_t> read_full(int fd, void* buf, size_t size, off_t offset) {
  auto* p = static_cast<char*>(buf);
  size_t got = 0;
  while (got < size) {
    // Each pread continues got bytes past the given offset; a negative offset selects the file
    // position instead.
    const ssize_t n = offset < 0 ? ::read(fd, p + got, size - got)
                                 : ::pread(fd, p + got, size - got, offset + static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    // End of file is no error: the caller sees a count below size.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

}  // namespace tarvilo
