/*
 * Puts a counting layer in front of six C library calls. Each wrapper finds the real function on
 * its first use, counts the call, possibly ending the process there, and passes it on; renameat2
 * and link may first refuse with a set errno. The settings are process-wide atomics, so they act
 * on every thread, not just the one that set them.
 */
#include "tests/support/file_call_shim.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace tarvilo::testing {

namespace {

std::atomic<int> rename_flags_errno{0};
std::atomic<int> link_errno{0};
std::atomic<long> changes{0};
std::atomic<long> exit_at{0};

// Counts one name-changing call and ends the process before the chosen one.
void before_change() {
  // fetch_add returns the old value, so adding 1 gives each call its own number, even across
  // threads; numbers start at 1, which leaves 0 free to mean off.
  long n = changes.fetch_add(1) + 1;
  if (exit_at.load() == n) ::_exit(kKilledExit);
}

template <class Fn>
Fn next(const char* name) {
  // RTLD_NEXT looks only in the libraries after this one; a default lookup could find the wrapper
  // again and recurse without end.
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

ScopedFileCallQuirks::ScopedFileCallQuirks(FileCallQuirks quirks) {
  rename_flags_errno = quirks.rename_flags_errno;
  link_errno = quirks.link_errno;
}

ScopedFileCallQuirks::~ScopedFileCallQuirks() {
  rename_flags_errno = 0;
  link_errno = 0;
}

// The target is relative to the calls already counted: after 5 changes, n = 2 sets 7, so the sixth
// call goes through and the process ends before the seventh.
void exit_before_change(int n) { exit_at = n == 0 ? 0 : changes.load() + n; }

long changes_seen() { return changes.load(); }

}  // namespace tarvilo::testing

using tarvilo::testing::before_change;
namespace shim = tarvilo::testing;

extern "C" {

int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, unsigned int flags) noexcept {
  static auto real = shim::next<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
  // A refused call returns before the count, as it changes no name.
  if (flags != 0 && shim::rename_flags_errno.load() != 0) {
    errno = shim::rename_flags_errno.load();
    return -1;
  }
  before_change();
  return real(olddirfd, oldpath, newdirfd, newpath, flags);
}

int rename(const char* oldpath, const char* newpath) noexcept {
  static auto real = shim::next<int (*)(const char*, const char*)>("rename");
  before_change();
  return real(oldpath, newpath);
}

int link(const char* oldpath, const char* newpath) noexcept {
  static auto real = shim::next<int (*)(const char*, const char*)>("link");
  if (shim::link_errno.load() != 0) {
    errno = shim::link_errno.load();
    return -1;
  }
  before_change();
  return real(oldpath, newpath);
}

int linkat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, int flags) noexcept {
  static auto real = shim::next<int (*)(int, const char*, int, const char*, int)>("linkat");
  before_change();
  return real(olddirfd, oldpath, newdirfd, newpath, flags);
}

int unlink(const char* path) noexcept {
  static auto real = shim::next<int (*)(const char*)>("unlink");
  before_change();
  return real(path);
}

int unlinkat(int dirfd, const char* path, int flags) noexcept {
  static auto real = shim::next<int (*)(int, const char*, int)>("unlinkat");
  before_change();
  return real(dirfd, path, flags);
}

}  // extern "C"
