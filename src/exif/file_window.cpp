/*
 * Serves exact-length reads at file offsets from one buffer: both read methods first try the bytes
 * already held, then go to the descriptor, and only read refills the buffer, so a run of small
 * neighbouring reads costs one refill.
 */
#include "exif/file_window.h"

#include <unistd.h>

#include "core/atomic_file.h"
#include "core/fd_io.h"

namespace tarvilo::exif {

FileWindow::FileWindow(const std::filesystem::path& p, size_t window) : buf_(window) {
  if (auto opened = open_regular_file(p)) {
    fd_ = opened->fd;
    size_ = opened->size;
  }
}

FileWindow::~FileWindow() {
  if (fd_ >= 0) ::close(fd_);
}

size_t FileWindow::pread_all(uint64_t off, void* dst, size_t n) {
  // A failed read counts as nothing read: the caller treats it as missing data.
  return read_full(fd_, dst, n, static_cast<off_t>(off)).value_or(0);
}

bool FileWindow::read_aside(uint64_t off, void* dst, size_t n) {
  if (n == 0) return true;
  if (in_window(off, n)) {
    std::memcpy(dst, buf_.data() + (off - start_), n);
    return true;
  }
  return pread_all(off, dst, n) == n;
}

bool FileWindow::read(uint64_t off, void* dst, size_t n) {
  if (n == 0) return true;
  if (in_window(off, n)) {
    std::memcpy(dst, buf_.data() + (off - start_), n);
    return true;
  }
  if (n > buf_.size()) return pread_all(off, dst, n) == n;
  const size_t got = pread_all(off, buf_.data(), buf_.size());
  // Both are set even after a short or failed read, so the window never describes bytes that the
  // refill has overwritten.
  start_ = off;
  len_ = got;
  if (got < n) return false;
  std::memcpy(dst, buf_.data(), n);
  return true;
}

}  // namespace tarvilo::exif
