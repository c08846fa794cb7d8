// Preloaded into a program under test, counts its calls that look at files by name: directory
// entries read, file status taken and files opened. BRELVO_FS_COUNTS names a file of three
// 64-bit counters in that order (zeroed by the test), shared with the test through a mapping, so
// the test reads them at any moment without stopping the program. Both variables are removed from
// the environment at load, so the program's children count nothing.
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

enum { ENTRIES, STATUS, OPENS, COUNTERS };

static _Atomic uint64_t* counts;

static void count(int which) {
  if (counts) atomic_fetch_add_explicit(&counts[which], 1, memory_order_relaxed);
}

__attribute__((constructor)) static void map_counts(void) {
  const char* path = getenv("BRELVO_FS_COUNTS");
  if (path) {
    int (*real_open)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
    int fd = real_open ? real_open(path, O_RDWR | O_CLOEXEC) : -1;
    if (fd >= 0) {
      void* mapped = mmap(NULL, COUNTERS * sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (mapped != MAP_FAILED) counts = mapped;
      close(fd);
    }
  }
  unsetenv("BRELVO_FS_COUNTS");
  unsetenv("LD_PRELOAD");
}

#define NEXT(name)                      \
  static __typeof__(&name) next_##name; \
  if (!next_##name) next_##name = (__typeof__(&name))dlsym(RTLD_NEXT, #name)

struct dirent* readdir(DIR* dir) {
  NEXT(readdir);
  count(ENTRIES);
  return next_readdir(dir);
}

struct dirent64* readdir64(DIR* dir) {
  NEXT(readdir64);
  count(ENTRIES);
  return next_readdir64(dir);
}

int stat(const char* path, struct stat* st) {
  NEXT(stat);
  count(STATUS);
  return next_stat(path, st);
}

int stat64(const char* path, struct stat64* st) {
  NEXT(stat64);
  count(STATUS);
  return next_stat64(path, st);
}

int lstat(const char* path, struct stat* st) {
  NEXT(lstat);
  count(STATUS);
  return next_lstat(path, st);
}

int lstat64(const char* path, struct stat64* st) {
  NEXT(lstat64);
  count(STATUS);
  return next_lstat64(path, st);
}

int fstatat(int dir, const char* path, struct stat* st, int flags) {
  NEXT(fstatat);
  count(STATUS);
  return next_fstatat(dir, path, st, flags);
}

int fstatat64(int dir, const char* path, struct stat64* st, int flags) {
  NEXT(fstatat64);
  count(STATUS);
  return next_fstatat64(dir, path, st, flags);
}

int statx(int dir, const char* path, int flags, unsigned int mask, struct statx* st) {
  NEXT(statx);
  count(STATUS);
  return next_statx(dir, path, flags, mask, st);
}

// The mode argument is there only when the flags create a file.
static mode_t mode_of(int flags, va_list args) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(args, int) : 0;
}

int open(const char* path, int flags, ...) {
  NEXT(open);
  va_list args;
  va_start(args, flags);
  mode_t mode = mode_of(flags, args);
  va_end(args);
  count(OPENS);
  return next_open(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  NEXT(open64);
  va_list args;
  va_start(args, flags);
  mode_t mode = mode_of(flags, args);
  va_end(args);
  count(OPENS);
  return next_open64(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  NEXT(openat);
  va_list args;
  va_start(args, flags);
  mode_t mode = mode_of(flags, args);
  va_end(args);
  count(OPENS);
  return next_openat(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
  NEXT(openat64);
  va_list args;
  va_start(args, flags);
  mode_t mode = mode_of(flags, args);
  va_end(args);
  count(OPENS);
  return next_openat64(dir, path, flags, mode);
}
