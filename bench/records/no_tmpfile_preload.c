/* Preloaded into the crash test's driver to stand for a file system without
 * unnamed files: every open with O_TMPFILE fails as it does there, so the
 * writes fall back to named temporaries. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>

#define FORWARD(name, ...)                                             \
  static int (*real)(__VA_ARGS__) = 0;                                 \
  if (!real) real = (int (*)(__VA_ARGS__))dlsym(RTLD_NEXT, name);

static int unnamed(int flags) { return (flags & O_TMPFILE) == O_TMPFILE; }

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = va_arg(ap, mode_t);
  va_end(ap);
  if (unnamed(flags)) return errno = EOPNOTSUPP, -1;
  FORWARD("open", const char*, int, ...)
  return real(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = va_arg(ap, mode_t);
  va_end(ap);
  if (unnamed(flags)) return errno = EOPNOTSUPP, -1;
  FORWARD("open64", const char*, int, ...)
  return real(path, flags, mode);
}
