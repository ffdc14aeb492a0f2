/* Preloaded into the crash test's driver: while the operation runs (the
 * driver sets TARVILO_SHIM_ARMED), counts the calls that change what lies in
 * folders or make it durable, by kind, and kills the process with SIGKILL
 * just before or just after one chosen call:
 *
 *   TARVILO_KILL_AT=KIND:N:before|after   the N-th call of KIND (from 1)
 *   TARVILO_COUNT_CALLS=FILE              write "KIND COUNT" lines at exit
 *
 * Kinds: rename (rename, renameat, renameat2), link (link, linkat), unlink
 * (unlink, unlinkat), rmdir, mkdir (mkdir, mkdirat), fsync (fsync,
 * fdatasync, syncfs), create (open and openat with O_CREAT). Calls that fail
 * count too: a refused link is a step as much as a made one. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

enum { RENAME, LINK, UNLINK, RMDIR, MKDIR, FSYNC, CREATE, KINDS };
static const char* const kNames[KINDS] = {"rename", "link", "unlink", "rmdir", "mkdir", "fsync", "create"};
static int counts[KINDS];
static int target_kind = -1, target_n = 0, target_after = 0, parsed = 0;

static void parse(void) {
  if (parsed) return;
  parsed = 1;
  const char* chosen = getenv("TARVILO_KILL_AT");
  if (!chosen) return;
  for (int k = 0; k < KINDS; ++k) {
    size_t len = strlen(kNames[k]);
    if (strncmp(chosen, kNames[k], len) == 0 && chosen[len] == ':') {
      target_kind = k;
      target_n = atoi(chosen + len + 1);
      const char* when = strrchr(chosen, ':');
      target_after = when && strcmp(when + 1, "after") == 0;
    }
  }
}

static void die(void) { syscall(SYS_kill, syscall(SYS_getpid), SIGKILL); }

/* Counts the call; kills now when it is the chosen one "before", answers 1
 * when it is the chosen one "after". */
static int step(int kind) {
  if (!getenv("TARVILO_SHIM_ARMED")) return 0;
  parse();
  int n = __atomic_add_fetch(&counts[kind], 1, __ATOMIC_SEQ_CST);
  if (kind != target_kind || n != target_n) return 0;
  if (!target_after) die();
  return 1;
}

#define REAL(name)                         \
  static __typeof__(name)* real_##name = 0; \
  if (!real_##name) real_##name = (__typeof__(name)*)dlsym(RTLD_NEXT, #name);

/* Answers the real call's result, killing first when it was the chosen one
 * "after"; errno as the real call left it. */
static int finish(int after, int r) {
  int saved = errno;
  if (after) die();
  errno = saved;
  return r;
}

#define WRAP(kind, name, params, args) \
  int name params {                    \
    REAL(name)                         \
    int after = step(kind);            \
    return finish(after, real_##name args); \
  }

WRAP(RENAME, rename, (const char* a, const char* b), (a, b))
WRAP(RENAME, renameat, (int fa, const char* a, int fb, const char* b), (fa, a, fb, b))
WRAP(RENAME, renameat2, (int fa, const char* a, int fb, const char* b, unsigned flags), (fa, a, fb, b, flags))
WRAP(LINK, link, (const char* a, const char* b), (a, b))
WRAP(LINK, linkat, (int fa, const char* a, int fb, const char* b, int flags), (fa, a, fb, b, flags))
WRAP(UNLINK, unlink, (const char* a), (a))
WRAP(UNLINK, unlinkat, (int fd, const char* a, int flags), (fd, a, flags))
WRAP(RMDIR, rmdir, (const char* a), (a))
WRAP(MKDIR, mkdir, (const char* a, mode_t m), (a, m))
WRAP(MKDIR, mkdirat, (int fd, const char* a, mode_t m), (fd, a, m))
WRAP(FSYNC, fsync, (int fd), (fd))
WRAP(FSYNC, fdatasync, (int fd), (fd))
WRAP(FSYNC, syncfs, (int fd), (fd))

/* The opens: a creation is a step, any other open is not. */
#define WRAP_OPEN(name, params, args)                          \
  int name params {                                            \
    va_list ap;                                                \
    va_start(ap, flags);                                       \
    mode_t mode = va_arg(ap, mode_t);                          \
    va_end(ap);                                                \
    REAL(name)                                                 \
    int after = (flags & O_CREAT) ? step(CREATE) : 0;          \
    return finish(after, real_##name args);                    \
  }

WRAP_OPEN(open, (const char* p, int flags, ...), (p, flags, mode))
WRAP_OPEN(open64, (const char* p, int flags, ...), (p, flags, mode))
WRAP_OPEN(openat, (int dfd, const char* p, int flags, ...), (dfd, p, flags, mode))
WRAP_OPEN(openat64, (int dfd, const char* p, int flags, ...), (dfd, p, flags, mode))

__attribute__((destructor)) static void write_counts(void) {
  const char* file = getenv("TARVILO_COUNT_CALLS");
  if (!file) return;
  FILE* f = fopen(file, "w");
  if (!f) return;
  for (int k = 0; k < KINDS; ++k) fprintf(f, "%s %d\n", kNames[k], counts[k]);
  fclose(f);
}
