// Copying one file's bytes to a new file: the one copy every feature that
// duplicates user files goes through (backups, copying and moving photos).
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/atomic_file.h"
#include "core/result.h"

namespace tarvilo {

struct CopyOptions {
  bool keep_mtime = false;  // give the copy the source's modification time
  bool flush = false;       // the copy and its name reach the device before it counts as made
};

// Errors are os error texts; `errno_value` tells EEXIST (the name was taken)
// from the rest.
struct CopyError {
  std::string text;
  int errno_value = 0;
};

// The extension of the named temporary a copy is made in where the file
// system has no unnamed files: ".<name>.<random>.copytmp".
inline constexpr std::string_view kCopyTempExtension = "copytmp";

// A copy made whole in its destination folder before it has a name there,
// so a copy cut short (a kill, a full disk) never lies under a final name:
// the bytes (moved inside the kernel where it can, copy_file_range, which
// clones on volumes that support it), the permission bits, the extended
// attributes of the user namespace where both volumes keep them, and on
// request the modification time. Dropping it unpublished removes it.
class StagedCopy {
 public:
  static std::expected<StagedCopy, CopyError> make(const std::filesystem::path& from, const std::filesystem::path& dir,
                                                   std::string_view name, const CopyOptions& opts = {});
  // Gives the copy the name `to` unless something has it already: 0,
  // EEXIST, or the errno of the failure. Never replaces anything. With
  // `flush` the folder's new entry is flushed too; a failure of that flush
  // is answered with the copy already under its name.
  int publish(const std::filesystem::path& to);

 private:
  explicit StagedCopy(Temporary t, bool flush) : temp_(std::move(t)), flush_(flush) {}
  Temporary temp_;
  bool flush_ = false;
};

// Appends the bytes of `in` from `offset` to its end to `out` (at its
// position): 0 or the errno.
int copy_to_end(int in, uint64_t offset, int out);

// Copies `from` to `to`, which must not exist: staged in `to`'s folder and
// given its name only when whole, so a file that appears meanwhile is never
// overwritten (the error is then EEXIST's text) and a copy that fails leaves
// nothing behind.
std::expected<void, CopyError> copy_file_exclusive(const std::filesystem::path& from, const std::filesystem::path& to,
                                                   const CopyOptions& opts = {});

}  // namespace tarvilo
