/* Preloaded into the browse tests (browse_tests_without_links) to stand for
 * a volume like FAT or many FUSE file systems: no hard links (EPERM), no
 * unnamed files, and renameat2 refusing RENAME_NOREPLACE (EINVAL). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

/* Being preloaded, this definition is found ahead of the C library's, so calls to link land here
   and fail without touching the disk. */
int link(const char* a, const char* b) {
  (void)a, (void)b;
  errno = EPERM;
  return -1;
}

int linkat(int fa, const char* a, int fb, const char* b, int flags) {
  (void)fa, (void)a, (void)fb, (void)b, (void)flags;
  errno = EPERM;
  return -1;
}

/* Only the no-replace request is refused; a rename with other flags still goes through to the real
   function. */
int renameat2(int fa, const char* a, int fb, const char* b, unsigned flags) {
  if (flags & RENAME_NOREPLACE) {
    errno = EINVAL;
    return -1;
  }
  static __typeof__(renameat2)* real = 0;
  /* RTLD_NEXT looks past this library; calling renameat2 by name would come straight back here.
     The address is kept for later calls. */
  if (!real) real = (__typeof__(renameat2)*)dlsym(RTLD_NEXT, "renameat2");
  return real(fa, a, fb, b, flags);
}

/* O_TMPFILE includes the O_DIRECTORY bit, so the test compares the full mask: a plain open of a
   folder must still reach the real function. */
#define NO_TMPFILE(name, params, args)                          \
  int name params {                                             \
    va_list ap;                                                 \
    va_start(ap, flags);                                        \
    mode_t mode = va_arg(ap, mode_t);                           \
    va_end(ap);                                                 \
    if ((flags & O_TMPFILE) == O_TMPFILE) return errno = EOPNOTSUPP, -1; \
    static __typeof__(name)* real = 0;                          \
    if (!real) real = (__typeof__(name)*)dlsym(RTLD_NEXT, #name); \
    return real args;                                           \
  }

NO_TMPFILE(open, (const char* p, int flags, ...), (p, flags, mode))
NO_TMPFILE(open64, (const char* p, int flags, ...), (p, flags, mode))
