#pragma once
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/result.h"

namespace tarvilo {

struct AtomicWriteOptions {
  bool flush = true;                       // fsync file, then folder after the rename
  std::optional<struct timespec> mtime;    // set on the temporary before the rename
  std::string_view temp_extension = "tmp"; // part of the unique temporary name
};

// Writes bytes to a unique temporary (O_EXCL) in the target's folder, flushes,
// renames it over the target. A replaced file keeps its permission bits, a new
// one gets 0666 less the umask. On any failure before the rename the temporary
// is removed and the target is untouched. Errors are the os error text of the
// failing step.
Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                         const AtomicWriteOptions& opts = {});

// A unique temporary file in `dir` named ".<stem>.<random>.<ext>", created
// with O_EXCL; answers its path and the open descriptor.
struct TempFile {
  std::filesystem::path path;
  int fd = -1;
};
Result<TempFile> create_temp_file(const std::filesystem::path& dir, std::string_view stem, std::string_view ext);

// Opens a regular file for reading: a FIFO or device named like a photo
// must not hang the caller, so the open does not block and anything but a
// regular file is refused (EISDIR for a folder, EINVAL otherwise). The
// descriptor is returned in blocking mode with the file's size.
struct ReadableFile {
  int fd = -1;
  uint64_t size = 0;
};
Result<ReadableFile> open_regular_file(const std::filesystem::path& p);

Result<std::string> read_file(const std::filesystem::path& p);

}  // namespace tarvilo
