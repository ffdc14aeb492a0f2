// Copying one file's bytes to a new file: the one copy every feature that
// duplicates user files goes through (backups, copying and moving photos).
#pragma once
#include <filesystem>

#include "core/result.h"

namespace tarvilo {

struct CopyOptions {
  bool keep_mtime = false;  // give the copy the source's modification time
  bool flush = false;       // fsync the copy before answering
};

// Copies `from` to `to`, which must not exist: the target is created
// exclusively, so a file that appears meanwhile is never overwritten (the
// error is then EEXIST's text and `errno_value` says so). The copy gets the
// source's permission bits. Bytes move inside the kernel where it can
// (copy_file_range, which clones on volumes that support it). On failure the
// partial copy is removed. Errors are os error texts.
struct CopyError {
  std::string text;
  int errno_value = 0;
};
std::expected<void, CopyError> copy_file_exclusive(const std::filesystem::path& from, const std::filesystem::path& to,
                                                   const CopyOptions& opts = {});

}  // namespace tarvilo
