// Preloaded into the built program by the end-to-end tests to hold it to
// one rule: once the target is open, every call that names a path names it
// relative to a descriptor the program holds. A call that would resolve a
// path from the working directory or from the root ends the run at once,
// with status 97 and a line on standard error naming the call, so that any
// test running the program fails on it.
//
// The target is the first directory opened for reading; the directory that
// holds it is opened before it, only to be held (O_PATH), and whatever the
// program does before, from its command line, may use any path.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

bool g_target_open = false;

// A path below /proc/self/fd names a descriptor the program holds.
bool NamesAHeldDescriptor(const char* path) {
  return std::strncmp(path, "/proc/self/fd/", 14) == 0;
}

void Check(const char* call, int dir, const char* path) {
  if (!g_target_open || path == nullptr || NamesAHeldDescriptor(path)) return;
  if (path[0] != '/' && dir != AT_FDCWD) return;
  char line[1024];
  int length = std::snprintf(
      line, sizeof line,
      "path guard: %s(%s, \"%s\") resolves a path the program does not hold\n",
      call, dir == AT_FDCWD ? "AT_FDCWD" : "a descriptor", path);
  if (length > 0) {
    auto size = static_cast<std::size_t>(length) < sizeof line
                    ? static_cast<std::size_t>(length)
                    : sizeof line - 1;
    static_cast<void>(::write(STDERR_FILENO, line, size) >= 0);
  }
  ::_exit(97);
}

template <typename Function>
Function Next(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

// The mode argument of an open that may create.
mode_t ModeOf(int flags, va_list arguments) {
  if ((flags & O_CREAT) == 0 && (flags & O_TMPFILE) != O_TMPFILE) return 0;
  return static_cast<mode_t>(va_arg(arguments, int));
}

int Opened(int fd, int flags) {
  if (fd >= 0 && (flags & O_DIRECTORY) != 0 && (flags & O_PATH) == 0) {
    g_target_open = true;
  }
  return fd;
}

}  // namespace

// Every call of the C library that takes a path, in its plain and 64-bit
// names, each checked and then passed on.
#define KESTRIM_OPEN_AT(NAME)                                            \
  extern "C" int NAME(int dir, const char* path, int flags, ...) {       \
    va_list arguments;                                                   \
    va_start(arguments, flags);                                          \
    mode_t mode = ModeOf(flags, arguments);                              \
    va_end(arguments);                                                   \
    Check(#NAME, dir, path);                                             \
    static auto real = Next<int (*)(int, const char*, int, ...)>(#NAME); \
    return Opened(real(dir, path, flags, mode), flags);                  \
  }
#define KESTRIM_OPEN(NAME)                                          \
  extern "C" int NAME(const char* path, int flags, ...) {           \
    va_list arguments;                                              \
    va_start(arguments, flags);                                     \
    mode_t mode = ModeOf(flags, arguments);                         \
    va_end(arguments);                                              \
    Check(#NAME, AT_FDCWD, path);                                   \
    static auto real = Next<int (*)(const char*, int, ...)>(#NAME); \
    return Opened(real(path, flags, mode), flags);                  \
  }
#define KESTRIM_PATH_CALL(RESULT, NAME, PARAMETERS, ARGUMENTS) \
  extern "C" RESULT NAME PARAMETERS {                          \
    Check(#NAME, AT_FDCWD, path);                              \
    static auto real = Next<RESULT(*) PARAMETERS>(#NAME);      \
    return real ARGUMENTS;                                     \
  }
#define KESTRIM_AT_CALL(RESULT, NAME, PARAMETERS, ARGUMENTS) \
  extern "C" RESULT NAME PARAMETERS {                        \
    Check(#NAME, dir, path);                                 \
    static auto real = Next<RESULT(*) PARAMETERS>(#NAME);    \
    return real ARGUMENTS;                                   \
  }

KESTRIM_OPEN_AT(openat)
KESTRIM_OPEN_AT(openat64)
KESTRIM_OPEN(open)
KESTRIM_OPEN(open64)
KESTRIM_AT_CALL(int, statx,
                (int dir, const char* path, int flags, unsigned mask,
                 struct statx* out),
                (dir, path, flags, mask, out))
KESTRIM_AT_CALL(int, fstatat,
                (int dir, const char* path, struct stat* out, int flags),
                (dir, path, out, flags))
KESTRIM_AT_CALL(int, fstatat64,
                (int dir, const char* path, struct stat64* out, int flags),
                (dir, path, out, flags))
KESTRIM_AT_CALL(int, faccessat,
                (int dir, const char* path, int mode, int flags),
                (dir, path, mode, flags))
KESTRIM_AT_CALL(int, fchmodat,
                (int dir, const char* path, mode_t mode, int flags),
                (dir, path, mode, flags))
KESTRIM_AT_CALL(int, unlinkat, (int dir, const char* path, int flags),
                (dir, path, flags))
KESTRIM_AT_CALL(int, mkdirat, (int dir, const char* path, mode_t mode),
                (dir, path, mode))
KESTRIM_AT_CALL(ssize_t, readlinkat,
                (int dir, const char* path, char* buffer, size_t size),
                (dir, path, buffer, size))
KESTRIM_PATH_CALL(int, stat, (const char* path, struct stat* out), (path, out))
KESTRIM_PATH_CALL(int, lstat, (const char* path, struct stat* out), (path, out))
KESTRIM_PATH_CALL(int, stat64, (const char* path, struct stat64* out),
                  (path, out))
KESTRIM_PATH_CALL(int, lstat64, (const char* path, struct stat64* out),
                  (path, out))
KESTRIM_PATH_CALL(int, access, (const char* path, int mode), (path, mode))
KESTRIM_PATH_CALL(int, chmod, (const char* path, mode_t mode), (path, mode))
KESTRIM_PATH_CALL(int, unlink, (const char* path), (path))
KESTRIM_PATH_CALL(int, rmdir, (const char* path), (path))
KESTRIM_PATH_CALL(int, mkdir, (const char* path, mode_t mode), (path, mode))
KESTRIM_PATH_CALL(int, chdir, (const char* path), (path))
KESTRIM_PATH_CALL(ssize_t, readlink,
                  (const char* path, char* buffer, size_t size),
                  (path, buffer, size))
KESTRIM_PATH_CALL(int, truncate, (const char* path, off_t size), (path, size))

extern "C" int renameat2(int dir, const char* path, int to_dir, const char* to,
                         unsigned flags) {
  Check("renameat2", dir, path);
  Check("renameat2", to_dir, to);
  static auto real =
      Next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  return real(dir, path, to_dir, to, flags);
}

extern "C" int rename(const char* path, const char* to) {
  Check("rename", AT_FDCWD, path);
  Check("rename", AT_FDCWD, to);
  static auto real = Next<int (*)(const char*, const char*)>("rename");
  return real(path, to);
}

// Calls made by number: those that take a directory and a path.
extern "C" long syscall(long number, ...) {
  va_list arguments;
  va_start(arguments, number);
  long a[6];
  for (long& argument : a) argument = va_arg(arguments, long);
  va_end(arguments);
  switch (number) {
    case SYS_openat:
    case SYS_newfstatat:
    case SYS_statx:
    case SYS_unlinkat:
    case SYS_fchmodat:
    case SYS_faccessat:
    case SYS_faccessat2:
    case 452:  // fchmodat2
      // NOLINTNEXTLINE(performance-no-int-to-ptr): the kernel's own form.
      Check("syscall", static_cast<int>(a[0]), reinterpret_cast<char*>(a[1]));
      break;
    default:
      break;
  }
  static auto real = Next<long (*)(long, ...)>("syscall");
  return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
