#include "records/data_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "core/no_replace_rename.h"
#include "core/os_error.h"
#include "core/poisonable_mutex.h"
#include "records/texts.h"

namespace tarvilo {

namespace fs = std::filesystem;

namespace {

PoisonableMutex& sidecar_dir_lock() {
  static PoisonableMutex lock;
  return lock;
}

bool exists_following(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

bool is_dir_following(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A rename that never replaces what is already at `to`: a record written
// meanwhile (by another program, or through a path this lock does not see)
// must not be overwritten by an older legacy copy. A taken name keeps both.
Status move_unless_taken(const fs::path& from, const fs::path& to) {
  int err = rename_no_replace(from, to);
  if (err == 0 || err == EEXIST) return ok();
  return fail(os_error_text(err));
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// The next entry of d other than "." and "..", or nullptr at the end.
Result<dirent*> next_entry(DIR* d) {
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) return fail(os_error_text(errno));
      return static_cast<dirent*>(nullptr);
    }
    std::string_view name = e->d_name;
    if (name != "." && name != "..") return e;
  }
}

// Moves the regular files of `legacy` that are free in `current`; everything
// else (clashes, folders, links) stays where it is.
Status move_legacy_entries(const fs::path& legacy, const fs::path& current) {
  DirHandle d(::opendir(legacy.c_str()));
  if (!d) return fail(os_error_text(errno));
  for (;;) {
    auto next = next_entry(d.get());
    if (!next) return fail(next.error());
    dirent* e = *next;
    if (!e) break;
    std::string_view name = e->d_name;
    bool regular;
    if (e->d_type != DT_UNKNOWN) {
      regular = e->d_type == DT_REG;
    } else {
      struct stat st {};
      if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(os_error_text(errno));
      regular = S_ISREG(st.st_mode);
    }
    if (!regular) continue;
    fs::path target = current / name;
    if (exists_following(target)) continue;  // the data folder's file wins
    struct stat lst {};
    if (::lstat(target.c_str(), &lst) == 0) {
      // A dangling link counts as free: the legacy record replaces it.
      if (::rename((legacy / name).c_str(), target.c_str()) != 0) return fail(os_error_text(errno));
      continue;
    }
    TRY_STATUS(move_unless_taken(legacy / name, target));
  }
  return ok();
}

Result<bool> dir_is_empty(const fs::path& p) {
  DirHandle d(::opendir(p.c_str()));
  if (!d) return fail(os_error_text(errno));
  auto next = next_entry(d.get());
  if (!next) return fail(next.error());
  return *next == nullptr;
}

Result<fs::path> ensure_locked(const fs::path& dir) {
  if (!is_dir_following(dir)) return fail(std::string(texts::kPhotoFolderMissing));
  fs::path current = dir / kDataFolderName;
  fs::path legacy = dir / kLegacyDataFolderName;
  struct stat st {};
  if (is_dir_following(legacy) && ::lstat(current.c_str(), &st) != 0) {
    TRY_STATUS(move_unless_taken(legacy, current));
  }
  if (::mkdir(current.c_str(), 0777) != 0) {
    int err = errno;
    if (err != EEXIST || !is_dir_following(current)) return fail(os_error_text(err));
  }
  if (!is_dir_following(legacy)) return current;
  if (auto st2 = move_legacy_entries(legacy, current); !st2) return fail(st2.error());
  auto empty = dir_is_empty(legacy);
  if (!empty) return fail(empty.error());
  if (*empty && ::rmdir(legacy.c_str()) != 0) return fail(os_error_text(errno));
  return current;
}

}  // namespace

Result<fs::path> ensure_sidecar_dir(const fs::path& dir) {
  auto guard = sidecar_dir_lock().lock();
  if (!guard) return fail(guard.error());
  return ensure_locked(dir);
}

fs::path sidecar_data_path(const fs::path& dir, std::string_view name) {
  fs::path current = dir / kDataFolderName / name;
  if (exists_following(current)) return current;
  return dir / kLegacyDataFolderName / name;
}

}  // namespace tarvilo
