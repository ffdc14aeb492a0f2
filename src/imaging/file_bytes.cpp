#include "imaging/file_bytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/os_error.h"

namespace tarvilo {

namespace {
// Small enough to stay in a core's cache between the read and the caller's
// look at it, large enough to keep system calls rare.
constexpr size_t kChunk = size_t{512} << 10;
}  // namespace

Result<FileBytes> read_file_bytes(const std::filesystem::path& path, const ChunkFn& on_chunk) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(os_error_text(err));
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return fail(os_error_text(EISDIR));
  }
  const size_t want = st.st_size > 0 ? size_t(st.st_size) : 0;
  // new[] of a scalar type leaves the bytes uninitialised: nothing is
  // written twice.
  std::unique_ptr<uint8_t[]> data(new uint8_t[want > 0 ? want : 1]);
  size_t got = 0;
  while (got < want) {
    const size_t ask = on_chunk ? std::min(kChunk, want - got) : want - got;
    const ssize_t n = ::read(fd, data.get() + got, ask);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(os_error_text(err));
    }
    if (n == 0) break;
    got += size_t(n);
    if (on_chunk) on_chunk(std::span<const uint8_t>(data.get(), got));
  }
  ::close(fd);
  return FileBytes(std::move(data), got);
}

}  // namespace tarvilo
