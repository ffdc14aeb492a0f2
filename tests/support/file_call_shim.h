// Stands between a test program and the C library's calls that give files
// and folders new names or take names away, so that tests meet what other
// volumes answer and what a kill at an exact step leaves. Linked into a test
// program, its definitions of renameat2, rename, link, linkat, unlink and
// unlinkat take the place of the C library's for the whole program (as an
// LD_PRELOAD library would); with nothing set they only pass calls on.
#pragma once

namespace tarvilo::testing {

struct FileCallQuirks {
  int rename_flags_errno = 0;  // renameat2 with any flag fails with this (EINVAL: NFS, FUSE)
  int link_errno = 0;          // link() fails with this (EPERM: a volume without hard links)
};

// In force until the object goes.
class ScopedFileCallQuirks {
 public:
  explicit ScopedFileCallQuirks(FileCallQuirks quirks);
  ~ScopedFileCallQuirks();
  ScopedFileCallQuirks(const ScopedFileCallQuirks&) = delete;
  ScopedFileCallQuirks& operator=(const ScopedFileCallQuirks&) = delete;
};

// The exit status of a process ended by exit_before_change.
inline constexpr int kKilledExit = 86;

// From now on, the process ends at once (_exit, as a kill would: nothing is
// flushed or cleaned up) just before its nth call that changes a name; n = 0
// turns it off. Meant for a forked child.
void exit_before_change(int n);

// How many name-changing calls went through since the process started.
long changes_seen();

}  // namespace tarvilo::testing
