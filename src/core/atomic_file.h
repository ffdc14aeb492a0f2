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
  // Also remove this target's temporaries that an earlier, killed run left
  // behind (see remove_stale_temporaries).
  bool remove_stale = false;
};

// Writes bytes to a temporary in the target's folder, flushes, and moves it
// over the target. Where the file system has unnamed files (O_TMPFILE) the
// bytes go to one, which gets a name only for the instant between its link
// and the rename, so a process killed while writing leaves nothing behind;
// elsewhere a unique named temporary (O_EXCL) is used. A replaced file keeps
// its permission bits, a new one gets 0666 less the umask. On any failure
// before the rename the temporary is removed and the target is untouched.
// Errors are the os error text of the failing step.
Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                         const AtomicWriteOptions& opts = {});

// A unique temporary file in `dir` named ".<stem>.<random>.<ext>" (random: 10
// of [a-z0-9]), created with O_EXCL; when that name is too long for the file
// system, ".tarvilo.<random>.<ext>" (random: 16 of [a-z0-9]). Answers its path
// and the open descriptor.
struct TempFile {
  std::filesystem::path path;
  int fd = -1;
};
Result<TempFile> create_temp_file(const std::filesystem::path& dir, std::string_view stem, std::string_view ext);

// Whether `name` is one of our temporary names for a file named `stem` (any
// name when `stem` is empty) with extension `ext`. A short name stands for
// any stem.
bool is_temporary_name(std::string_view name, std::string_view stem, std::string_view ext);

// Temporaries older than this are left from a run that ended while writing:
// no write of ours takes that long.
inline constexpr int kStaleTemporarySeconds = 5 * 60;

// Removes the regular files in `dir` whose names are our temporaries of
// `stem` (any stem when empty) with extension `ext` and whose status changed
// at least `min_age_seconds` ago. Answers how many went; errors are ignored
// (a folder that cannot be read has nothing to remove).
size_t remove_stale_temporaries(const std::filesystem::path& dir, std::string_view stem, std::string_view ext,
                                int min_age_seconds = kStaleTemporarySeconds);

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
