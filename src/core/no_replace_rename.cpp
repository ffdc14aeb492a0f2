#include "core/no_replace_rename.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace tarvilo {

namespace fs = std::filesystem;

namespace {

std::mutex& fallback_lock() {
  static std::mutex m;
  return m;
}

// What a volume answers when it does not know RENAME_NOREPLACE: EINVAL from
// NFS and FUSE, ENOSYS where the call itself is missing or filtered.
bool flag_refused(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

// link() on a folder, on a volume without hard links (FAT, exFAT), or on a
// file that protected_hardlinks keeps another user from linking.
bool link_refused(int err) { return err == EPERM || err == EOPNOTSUPP || err == ENOSYS || err == EMLINK; }

// A rename that fails this way after the name was seen free met something
// that took the name in between.
bool name_taken_meanwhile(int err) { return err == EEXIST || err == ENOTEMPTY || err == ENOTDIR || err == EISDIR; }

// The file has both names now; the old one goes.
int drop_old_name(const fs::path& from, const fs::path& to) {
  if (::unlink(from.c_str()) == 0) return 0;
  const int err = errno;
  ::unlink(to.c_str());  // back to the one name it had
  return err;
}

int check_then_rename(const fs::path& from, const fs::path& to) {
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  if (::rename(from.c_str(), to.c_str()) == 0) return 0;
  const int err = errno;
  return name_taken_meanwhile(err) ? EEXIST : err;
}

int rename_without_flag(const fs::path& from, const fs::path& to) {
  std::lock_guard hold(fallback_lock());
  if (::link(from.c_str(), to.c_str()) == 0) return drop_old_name(from, to);
  const int err = errno;
  if (!link_refused(err)) return err;
  return check_then_rename(from, to);
}

}  // namespace

int rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int err = errno;
  if (!flag_refused(err)) return err;
  return rename_without_flag(from, to);
}

}  // namespace tarvilo
