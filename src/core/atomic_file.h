#pragma once
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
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

// The same, with the contents written by `write` into the temporary's
// descriptor (for contents too large to assemble in memory).
Status write_file_atomic_with(const std::filesystem::path& target, const std::function<Status(int fd)>& write,
                              const AtomicWriteOptions& opts = {});

// Ends a write into the named temporary `temp` (open as `fd`) whose own
// outcome is `written`: closes the descriptor, its error counting (network
// file systems report late write failures there), and only then renames the
// temporary over `target`. On any failure the temporary is removed and the
// first error answered.
Status close_and_rename(int fd, const std::filesystem::path& temp, const std::filesystem::path& target,
                        Status written = {});

// A file being written in the folder of the file it will become, before it
// has that name: unnamed (O_TMPFILE) where the file system has them, else a
// unique named temporary (see create_temp_file). Its writer holds an
// exclusive flock on it from creation to the end, so a sweep tells a
// temporary whose writer was killed (the lock is free) from one still being
// written, whatever its age. Destroying it removes what is left of it.
class Temporary {
 public:
  static Result<Temporary> open(const std::filesystem::path& dir, std::string_view stem, std::string_view ext);
  Temporary(Temporary&& o) noexcept;
  Temporary& operator=(Temporary&&) = delete;
  Temporary(const Temporary&) = delete;
  ~Temporary();

  // The descriptor to write to; -1 once closed.
  int fd() const { return fd_; }
  // Closes the writing descriptor and reports its error (network file
  // systems report late write errors there), so a file never takes its
  // final name after a failed close. The writer's lock stays held.
  Status close_checked();
  // Gives the file the name `to` unless something has that name already:
  // 0, EEXIST, or another errno. Never replaces anything.
  int link_as(const std::filesystem::path& to);
  // Moves the file over `to`, replacing what is there.
  Status rename_over(const std::filesystem::path& to);

 private:
  Temporary() = default;
  int fd_ = -1;                  // writing descriptor
  int hold_ = -1;                // a duplicate that keeps the lock (and the unnamed file) after close_checked
  std::filesystem::path dir_;
  std::string stem_, ext_;
  std::filesystem::path path_;   // empty while unnamed
};

// A unique temporary file in `dir` named ".<stem>.<random>.<ext>" (random: 10
// of [a-z0-9]), created with O_EXCL and locked by its writer (see
// Temporary); when that name is too long for the file system,
// ".tarvilo.<random>.<ext>" (random: 16 of [a-z0-9]). Answers its path and
// the open descriptor; closing the descriptor releases the lock.
struct TempFile {
  std::filesystem::path path;
  int fd = -1;
};
Result<TempFile> create_temp_file(const std::filesystem::path& dir, std::string_view stem, std::string_view ext);

// Whether `name` is one of our temporary names for a file named `stem` (any
// name when `stem` is empty) with extension `ext`. A short name stands for
// any stem.
bool is_temporary_name(std::string_view name, std::string_view stem, std::string_view ext);

// Temporaries that cannot be locked (file systems without flock) count as
// left by a run that ended once their status changed this long ago: no
// write of ours takes that long.
inline constexpr int kStaleTemporarySeconds = 5 * 60;

// Takes the writer's lock of a temporary just created under a fixed name;
// false when another writer holds it already. A file system without locks
// counts as taken.
bool lock_new_temporary(int fd);

// Removes `path`, one of our temporaries, when its writer is gone: its lock
// can be taken, or (where files cannot be locked) its status changed at
// least `min_age_seconds` ago. A temporary still being written stays.
bool remove_abandoned_temporary(const std::filesystem::path& path, int min_age_seconds = kStaleTemporarySeconds);

// Removes the regular files in `dir` whose names are our temporaries of
// `stem` (any stem when empty) with extension `ext` and whose writer is gone
// (see remove_abandoned_temporary). Answers how many went; errors are
// ignored (a folder that cannot be read has nothing to remove).
size_t remove_stale_temporaries(const std::filesystem::path& dir, std::string_view stem, std::string_view ext,
                                int min_age_seconds = kStaleTemporarySeconds);

// Flushes a folder's entries to the device: 0 or the errno. A folder that
// cannot be flushed (some network file systems answer EINVAL) counts as
// flushed.
int fsync_dir(const std::filesystem::path& dir);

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
