// Preloaded into the built program by the end-to-end tests to hold it to
// one rule: once the target is open, every call that names a path names it
// relative to a descriptor the program holds. A call that would resolve a
// path from the working directory or from the root ends the run at once,
// with status 97 and a line on standard error naming the call, so that any
// test running the program fails on it.
//
// The target is the first directory opened for reading; the directory that
// holds it is opened before it, only to be held (O_PATH), and whatever the
// program does before, from its command line, may use any path. With
// KESTRIM_GUARD_REPORT=FILE set, the guard appends "armed" to FILE once it
// sees the target open, so that a test can tell it watched the run.
//
// Every call of the C library that takes a path is wrapped, in each name a
// program can reach it by: the plain and 64-bit names, the checked names
// that _FORTIFY_SOURCE sends calls to, and the old stat and mknod names.

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <fts.h>
#include <ftw.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<bool> g_target_open{false};

// A path below /proc/self/fd names a descriptor the program holds.
bool NamesAHeldDescriptor(const char* path) {
  return std::strncmp(path, "/proc/self/fd/", 14) == 0;
}

void Check(const char* call, int dir, const char* path) {
  if (!g_target_open.load() || path == nullptr || NamesAHeldDescriptor(path)) {
    return;
  }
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

// Appends "armed" to the file KESTRIM_GUARD_REPORT names, through the C
// library's own open: the guard's would stop an absolute path now.
void Report() {
  const char* file = std::getenv("KESTRIM_GUARD_REPORT");
  if (file == nullptr) return;
  static auto real = Next<int (*)(const char*, int, ...)>("open");
  int fd = real(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  static_cast<void>(::write(fd, "armed\n", 6) >= 0);
  ::close(fd);
}

// From now on every path must be resolved from a descriptor.
void Arm() {
  if (!g_target_open.exchange(true)) Report();
}

// The mode argument of an open that may create.
mode_t ModeOf(int flags, va_list arguments) {
  if ((flags & O_CREAT) == 0 && (flags & O_TMPFILE) != O_TMPFILE) return 0;
  return static_cast<mode_t>(va_arg(arguments, int));
}

// Arms the guard when `fd` is a directory opened for reading.
int Opened(int fd, int flags) {
  if (fd >= 0 && (flags & O_DIRECTORY) != 0 && (flags & O_PATH) == 0 &&
      (flags & O_TMPFILE) != O_TMPFILE) {
    Arm();
  }
  return fd;
}

}  // namespace

// Each wrapper checks the paths it is given and passes the call on.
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
// The checked opens, which take no mode.
#define KESTRIM_CHECKED_OPEN_AT(NAME)                               \
  extern "C" int NAME(int dir, const char* path, int flags) {       \
    Check(#NAME, dir, path);                                        \
    static auto real = Next<int (*)(int, const char*, int)>(#NAME); \
    return Opened(real(dir, path, flags), flags);                   \
  }
#define KESTRIM_CHECKED_OPEN(NAME)                             \
  extern "C" int NAME(const char* path, int flags) {           \
    Check(#NAME, AT_FDCWD, path);                              \
    static auto real = Next<int (*)(const char*, int)>(#NAME); \
    return Opened(real(path, flags), flags);                   \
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
// Calls that resolve two paths, `path` and `to`.
#define KESTRIM_PATHS_CALL(RESULT, NAME, PARAMETERS, ARGUMENTS) \
  extern "C" RESULT NAME PARAMETERS {                           \
    Check(#NAME, AT_FDCWD, path);                               \
    Check(#NAME, AT_FDCWD, to);                                 \
    static auto real = Next<RESULT(*) PARAMETERS>(#NAME);       \
    return real ARGUMENTS;                                      \
  }
#define KESTRIM_AT_PATHS_CALL(RESULT, NAME, PARAMETERS, ARGUMENTS) \
  extern "C" RESULT NAME PARAMETERS {                              \
    Check(#NAME, dir, path);                                       \
    Check(#NAME, to_dir, to);                                      \
    static auto real = Next<RESULT(*) PARAMETERS>(#NAME);          \
    return real ARGUMENTS;                                         \
  }
// Calls that open the directory `path` for reading, and so arm the guard
// as they open it, before any callback runs.
#define KESTRIM_WALK_CALL(RESULT, NAME, PARAMETERS, ARGUMENTS) \
  extern "C" RESULT NAME PARAMETERS {                          \
    Check(#NAME, AT_FDCWD, path);                              \
    Arm();                                                     \
    static auto real = Next<RESULT(*) PARAMETERS>(#NAME);      \
    return real ARGUMENTS;                                     \
  }

// Opening.
KESTRIM_OPEN_AT(openat)
KESTRIM_OPEN_AT(openat64)
KESTRIM_OPEN(open)
KESTRIM_OPEN(open64)
KESTRIM_CHECKED_OPEN_AT(__openat_2)
KESTRIM_CHECKED_OPEN_AT(__openat64_2)
KESTRIM_CHECKED_OPEN(__open_2)
KESTRIM_CHECKED_OPEN(__open64_2)
KESTRIM_PATH_CALL(int, creat, (const char* path, mode_t mode), (path, mode))
KESTRIM_PATH_CALL(int, creat64, (const char* path, mode_t mode), (path, mode))
KESTRIM_PATH_CALL(FILE*, fopen, (const char* path, const char* mode),
                  (path, mode))
KESTRIM_PATH_CALL(FILE*, fopen64, (const char* path, const char* mode),
                  (path, mode))
KESTRIM_PATH_CALL(FILE*, freopen,
                  (const char* path, const char* mode, FILE* stream),
                  (path, mode, stream))
KESTRIM_PATH_CALL(FILE*, freopen64,
                  (const char* path, const char* mode, FILE* stream),
                  (path, mode, stream))
KESTRIM_AT_CALL(int, name_to_handle_at,
                (int dir, const char* path, struct file_handle* handle,
                 int* mount_id, int flags),
                (dir, path, handle, mount_id, flags))
KESTRIM_AT_CALL(int, open_tree, (int dir, const char* path, unsigned flags),
                (dir, path, flags))
KESTRIM_AT_CALL(int, fspick, (int dir, const char* path, unsigned flags),
                (dir, path, flags))

// Reading directories: opendir arms the guard as the open inside it would.
extern "C" DIR* opendir(const char* path) {
  Check("opendir", AT_FDCWD, path);
  static auto real = Next<DIR* (*)(const char*)>("opendir");
  DIR* directory = real(path);
  if (directory != nullptr) Arm();
  return directory;
}
using Select = int (*)(const struct dirent*);
using Compare = int (*)(const struct dirent**, const struct dirent**);
using Select64 = int (*)(const struct dirent64*);
using Compare64 = int (*)(const struct dirent64**, const struct dirent64**);
KESTRIM_WALK_CALL(int, scandir,
                  (const char* path, struct dirent*** list, Select select,
                   Compare compare),
                  (path, list, select, compare))
KESTRIM_WALK_CALL(int, scandir64,
                  (const char* path, struct dirent64*** list, Select64 select,
                   Compare64 compare),
                  (path, list, select, compare))
KESTRIM_WALK_CALL(int, ftw, (const char* path, __ftw_func_t visit, int open),
                  (path, visit, open))
KESTRIM_WALK_CALL(int, ftw64,
                  (const char* path, __ftw64_func_t visit, int open),
                  (path, visit, open))
KESTRIM_WALK_CALL(int, nftw,
                  (const char* path, __nftw_func_t visit, int open, int flags),
                  (path, visit, open, flags))
KESTRIM_WALK_CALL(int, nftw64,
                  (const char* path, __nftw64_func_t visit, int open,
                   int flags),
                  (path, visit, open, flags))

extern "C" int scandirat(int dir, const char* path, struct dirent*** list,
                         Select select, Compare compare) {
  Check("scandirat", dir, path);
  Arm();
  static auto real =
      Next<int (*)(int, const char*, struct dirent***, Select, Compare)>(
          "scandirat");
  return real(dir, path, list, select, compare);
}

extern "C" int scandirat64(int dir, const char* path, struct dirent64*** list,
                           Select64 select, Compare64 compare) {
  Check("scandirat64", dir, path);
  Arm();
  static auto real =
      Next<int (*)(int, const char*, struct dirent64***, Select64, Compare64)>(
          "scandirat64");
  return real(dir, path, list, select, compare);
}

using FtsCompare = int (*)(const FTSENT**, const FTSENT**);
using Fts64Compare = int (*)(const FTSENT64**, const FTSENT64**);

// Checks each of the paths a tree walk starts from, then arms the guard.
void CheckAll(const char* call, char* const* paths) {
  for (; paths != nullptr && *paths != nullptr; ++paths) {
    Check(call, AT_FDCWD, *paths);
  }
  Arm();
}

extern "C" FTS* fts_open(char* const* paths, int options, FtsCompare compare) {
  CheckAll("fts_open", paths);
  static auto real = Next<FTS* (*)(char* const*, int, FtsCompare)>("fts_open");
  return real(paths, options, compare);
}

extern "C" FTS64* fts64_open(char* const* paths, int options,
                             Fts64Compare compare) {
  CheckAll("fts64_open", paths);
  static auto real =
      Next<FTS64* (*)(char* const*, int, Fts64Compare)>("fts64_open");
  return real(paths, options, compare);
}

// Looking.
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
KESTRIM_PATH_CALL(int, stat, (const char* path, struct stat* out), (path, out))
KESTRIM_PATH_CALL(int, lstat, (const char* path, struct stat* out), (path, out))
KESTRIM_PATH_CALL(int, stat64, (const char* path, struct stat64* out),
                  (path, out))
KESTRIM_PATH_CALL(int, lstat64, (const char* path, struct stat64* out),
                  (path, out))
// The names the C library sent stat calls to before 2.33; programs built
// then still call them.
KESTRIM_PATH_CALL(int, __xstat, (int version, const char* path, void* out),
                  (version, path, out))
KESTRIM_PATH_CALL(int, __xstat64, (int version, const char* path, void* out),
                  (version, path, out))
KESTRIM_PATH_CALL(int, __lxstat, (int version, const char* path, void* out),
                  (version, path, out))
KESTRIM_PATH_CALL(int, __lxstat64, (int version, const char* path, void* out),
                  (version, path, out))
KESTRIM_AT_CALL(int, __fxstatat,
                (int version, int dir, const char* path, void* out, int flags),
                (version, dir, path, out, flags))
KESTRIM_AT_CALL(int, __fxstatat64,
                (int version, int dir, const char* path, void* out, int flags),
                (version, dir, path, out, flags))
KESTRIM_PATH_CALL(int, statfs, (const char* path, struct statfs* out),
                  (path, out))
KESTRIM_PATH_CALL(int, statfs64, (const char* path, struct statfs64* out),
                  (path, out))
KESTRIM_PATH_CALL(int, statvfs, (const char* path, struct statvfs* out),
                  (path, out))
KESTRIM_PATH_CALL(int, statvfs64, (const char* path, struct statvfs64* out),
                  (path, out))
KESTRIM_PATH_CALL(long, pathconf, (const char* path, int name), (path, name))
KESTRIM_AT_CALL(int, faccessat,
                (int dir, const char* path, int mode, int flags),
                (dir, path, mode, flags))
KESTRIM_PATH_CALL(int, access, (const char* path, int mode), (path, mode))
KESTRIM_PATH_CALL(int, euidaccess, (const char* path, int mode), (path, mode))
KESTRIM_PATH_CALL(int, eaccess, (const char* path, int mode), (path, mode))
KESTRIM_AT_CALL(ssize_t, readlinkat,
                (int dir, const char* path, char* buffer, size_t size),
                (dir, path, buffer, size))
KESTRIM_AT_CALL(ssize_t, __readlinkat_chk,
                (int dir, const char* path, char* buffer, size_t size,
                 size_t room),
                (dir, path, buffer, size, room))
KESTRIM_PATH_CALL(ssize_t, readlink,
                  (const char* path, char* buffer, size_t size),
                  (path, buffer, size))
KESTRIM_PATH_CALL(ssize_t, __readlink_chk,
                  (const char* path, char* buffer, size_t size, size_t room),
                  (path, buffer, size, room))
KESTRIM_PATH_CALL(char*, realpath, (const char* path, char* resolved),
                  (path, resolved))
KESTRIM_PATH_CALL(char*, __realpath_chk,
                  (const char* path, char* resolved, size_t room),
                  (path, resolved, room))
KESTRIM_PATH_CALL(char*, canonicalize_file_name, (const char* path), (path))
KESTRIM_PATH_CALL(ssize_t, getxattr,
                  (const char* path, const char* name, void* value,
                   size_t size),
                  (path, name, value, size))
KESTRIM_PATH_CALL(ssize_t, lgetxattr,
                  (const char* path, const char* name, void* value,
                   size_t size),
                  (path, name, value, size))
KESTRIM_PATH_CALL(ssize_t, listxattr,
                  (const char* path, char* list, size_t size),
                  (path, list, size))
KESTRIM_PATH_CALL(ssize_t, llistxattr,
                  (const char* path, char* list, size_t size),
                  (path, list, size))
KESTRIM_PATH_CALL(int, inotify_add_watch,
                  (int fd, const char* path, uint32_t mask), (fd, path, mask))
KESTRIM_AT_CALL(int, fanotify_mark,
                (int fd, unsigned flags, uint64_t mask, int dir,
                 const char* path),
                (fd, flags, mask, dir, path))

// Changing.
KESTRIM_AT_CALL(int, fchmodat,
                (int dir, const char* path, mode_t mode, int flags),
                (dir, path, mode, flags))
KESTRIM_PATH_CALL(int, chmod, (const char* path, mode_t mode), (path, mode))
KESTRIM_PATH_CALL(int, lchmod, (const char* path, mode_t mode), (path, mode))
KESTRIM_AT_CALL(int, fchownat,
                (int dir, const char* path, uid_t owner, gid_t group,
                 int flags),
                (dir, path, owner, group, flags))
KESTRIM_PATH_CALL(int, chown, (const char* path, uid_t owner, gid_t group),
                  (path, owner, group))
KESTRIM_PATH_CALL(int, lchown, (const char* path, uid_t owner, gid_t group),
                  (path, owner, group))
KESTRIM_AT_CALL(int, utimensat,
                (int dir, const char* path, const struct timespec times[2],
                 int flags),
                (dir, path, times, flags))
KESTRIM_AT_CALL(int, futimesat,
                (int dir, const char* path, const struct timeval times[2]),
                (dir, path, times))
KESTRIM_PATH_CALL(int, utime, (const char* path, const struct utimbuf* times),
                  (path, times))
KESTRIM_PATH_CALL(int, utimes,
                  (const char* path, const struct timeval times[2]),
                  (path, times))
KESTRIM_PATH_CALL(int, lutimes,
                  (const char* path, const struct timeval times[2]),
                  (path, times))
KESTRIM_PATH_CALL(int, truncate, (const char* path, off_t size), (path, size))
KESTRIM_PATH_CALL(int, truncate64, (const char* path, off64_t size),
                  (path, size))
KESTRIM_PATH_CALL(int, setxattr,
                  (const char* path, const char* name, const void* value,
                   size_t size, int flags),
                  (path, name, value, size, flags))
KESTRIM_PATH_CALL(int, lsetxattr,
                  (const char* path, const char* name, const void* value,
                   size_t size, int flags),
                  (path, name, value, size, flags))
KESTRIM_PATH_CALL(int, removexattr, (const char* path, const char* name),
                  (path, name))
KESTRIM_PATH_CALL(int, lremovexattr, (const char* path, const char* name),
                  (path, name))

// Removing and renaming.
KESTRIM_AT_CALL(int, unlinkat, (int dir, const char* path, int flags),
                (dir, path, flags))
KESTRIM_PATH_CALL(int, unlink, (const char* path), (path))
KESTRIM_PATH_CALL(int, rmdir, (const char* path), (path))
KESTRIM_PATH_CALL(int, remove, (const char* path), (path))
KESTRIM_PATHS_CALL(int, rename, (const char* path, const char* to), (path, to))
KESTRIM_AT_PATHS_CALL(int, renameat,
                      (int dir, const char* path, int to_dir, const char* to),
                      (dir, path, to_dir, to))
KESTRIM_AT_PATHS_CALL(int, renameat2,
                      (int dir, const char* path, int to_dir, const char* to,
                       unsigned flags),
                      (dir, path, to_dir, to, flags))

// Making. The target a symbolic link holds is text, not resolved: only
// where the link goes is checked.
KESTRIM_AT_CALL(int, mkdirat, (int dir, const char* path, mode_t mode),
                (dir, path, mode))
KESTRIM_PATH_CALL(int, mkdir, (const char* path, mode_t mode), (path, mode))
KESTRIM_AT_CALL(int, mknodat,
                (int dir, const char* path, mode_t mode, dev_t device),
                (dir, path, mode, device))
KESTRIM_PATH_CALL(int, mknod, (const char* path, mode_t mode, dev_t device),
                  (path, mode, device))
KESTRIM_AT_CALL(int, __xmknodat,
                (int version, int dir, const char* path, mode_t mode,
                 dev_t* device),
                (version, dir, path, mode, device))
KESTRIM_PATH_CALL(int, __xmknod,
                  (int version, const char* path, mode_t mode, dev_t* device),
                  (version, path, mode, device))
KESTRIM_AT_CALL(int, mkfifoat, (int dir, const char* path, mode_t mode),
                (dir, path, mode))
KESTRIM_PATH_CALL(int, mkfifo, (const char* path, mode_t mode), (path, mode))
KESTRIM_AT_PATHS_CALL(int, linkat,
                      (int dir, const char* path, int to_dir, const char* to,
                       int flags),
                      (dir, path, to_dir, to, flags))
KESTRIM_PATHS_CALL(int, link, (const char* path, const char* to), (path, to))
KESTRIM_AT_CALL(int, symlinkat, (const char* target, int dir, const char* path),
                (target, dir, path))
KESTRIM_PATH_CALL(int, symlink, (const char* target, const char* path),
                  (target, path))
KESTRIM_PATH_CALL(int, mkstemp, (char* path), (path))
KESTRIM_PATH_CALL(int, mkstemp64, (char* path), (path))
KESTRIM_PATH_CALL(int, mkostemp, (char* path, int flags), (path, flags))
KESTRIM_PATH_CALL(int, mkostemp64, (char* path, int flags), (path, flags))
KESTRIM_PATH_CALL(int, mkstemps, (char* path, int suffix), (path, suffix))
KESTRIM_PATH_CALL(int, mkostemps, (char* path, int suffix, int flags),
                  (path, suffix, flags))
KESTRIM_PATH_CALL(char*, mkdtemp, (char* path), (path))

// Moving about and mounting; a mount's source is checked by the file system
// that reads it, if at all, so only where it goes is.
KESTRIM_PATH_CALL(int, chdir, (const char* path), (path))
KESTRIM_PATH_CALL(int, chroot, (const char* path), (path))
KESTRIM_PATH_CALL(int, mount,
                  (const char* source, const char* path, const char* type,
                   unsigned long flags, const void* data),
                  (source, path, type, flags, data))
KESTRIM_PATH_CALL(int, umount, (const char* path), (path))
KESTRIM_PATH_CALL(int, umount2, (const char* path, int flags), (path, flags))
KESTRIM_AT_PATHS_CALL(int, move_mount,
                      (int dir, const char* path, int to_dir, const char* to,
                       unsigned flags),
                      (dir, path, to_dir, to, flags))
KESTRIM_AT_CALL(int, mount_setattr,
                (int dir, const char* path, unsigned flags,
                 struct mount_attr* attributes, size_t size),
                (dir, path, flags, attributes, size))

namespace {

// Where a call made by number finds its paths: which argument holds each
// path and which the directory it is resolved from (kCwd: the working
// directory), for up to two paths (kNone: no second one).
constexpr int kCwd = -1;
constexpr int kNone = -2;
struct PathArguments {
  long number;
  int dir;
  int path;
  int to_dir;
  int to;
};
constexpr PathArguments kCallsWithPaths[] = {
    {SYS_openat, 0, 1, kNone, kNone},
    {SYS_openat2, 0, 1, kNone, kNone},
    {SYS_newfstatat, 0, 1, kNone, kNone},
    {SYS_statx, 0, 1, kNone, kNone},
    {SYS_faccessat, 0, 1, kNone, kNone},
    {SYS_faccessat2, 0, 1, kNone, kNone},
    {SYS_fchmodat, 0, 1, kNone, kNone},
    {452, 0, 1, kNone, kNone},  // fchmodat2
    {SYS_fchownat, 0, 1, kNone, kNone},
    {SYS_utimensat, 0, 1, kNone, kNone},
    {SYS_unlinkat, 0, 1, kNone, kNone},
    {SYS_mkdirat, 0, 1, kNone, kNone},
    {SYS_mknodat, 0, 1, kNone, kNone},
    {SYS_readlinkat, 0, 1, kNone, kNone},
    {SYS_name_to_handle_at, 0, 1, kNone, kNone},
    {SYS_open_tree, 0, 1, kNone, kNone},
    {SYS_fspick, 0, 1, kNone, kNone},
    {SYS_mount_setattr, 0, 1, kNone, kNone},
    {SYS_symlinkat, 1, 2, kNone, kNone},
    {SYS_fanotify_mark, 3, 4, kNone, kNone},
    {SYS_inotify_add_watch, kCwd, 1, kNone, kNone},
    {SYS_renameat, 0, 1, 2, 3},
    {SYS_renameat2, 0, 1, 2, 3},
    {SYS_linkat, 0, 1, 2, 3},
    {SYS_move_mount, 0, 1, 2, 3},
    {SYS_mount, kNone, kNone, kCwd, 1},
    {SYS_umount2, kCwd, 0, kNone, kNone},
    {SYS_chdir, kCwd, 0, kNone, kNone},
    {SYS_chroot, kCwd, 0, kNone, kNone},
    {SYS_truncate, kCwd, 0, kNone, kNone},
    {SYS_statfs, kCwd, 0, kNone, kNone},
    {SYS_setxattr, kCwd, 0, kNone, kNone},
    {SYS_lsetxattr, kCwd, 0, kNone, kNone},
    {SYS_getxattr, kCwd, 0, kNone, kNone},
    {SYS_lgetxattr, kCwd, 0, kNone, kNone},
    {SYS_listxattr, kCwd, 0, kNone, kNone},
    {SYS_llistxattr, kCwd, 0, kNone, kNone},
    {SYS_removexattr, kCwd, 0, kNone, kNone},
    {SYS_lremovexattr, kCwd, 0, kNone, kNone},
#ifdef SYS_open  // the calls newer machines have only in their *at form
    {SYS_open, kCwd, 0, kNone, kNone},
    {SYS_creat, kCwd, 0, kNone, kNone},
    {SYS_stat, kCwd, 0, kNone, kNone},
    {SYS_lstat, kCwd, 0, kNone, kNone},
    {SYS_access, kCwd, 0, kNone, kNone},
    {SYS_chmod, kCwd, 0, kNone, kNone},
    {SYS_chown, kCwd, 0, kNone, kNone},
    {SYS_lchown, kCwd, 0, kNone, kNone},
    {SYS_utime, kCwd, 0, kNone, kNone},
    {SYS_utimes, kCwd, 0, kNone, kNone},
    {SYS_futimesat, 0, 1, kNone, kNone},
    {SYS_unlink, kCwd, 0, kNone, kNone},
    {SYS_rmdir, kCwd, 0, kNone, kNone},
    {SYS_mkdir, kCwd, 0, kNone, kNone},
    {SYS_mknod, kCwd, 0, kNone, kNone},
    {SYS_readlink, kCwd, 0, kNone, kNone},
    {SYS_symlink, kNone, kNone, kCwd, 1},
    {SYS_rename, kCwd, 0, kCwd, 1},
    {SYS_link, kCwd, 0, kCwd, 1},
#endif
};

// Checks the path in argument `path` of a call made by number, resolved
// from the directory in argument `dir`.
void CheckArgument(const long (&a)[6], int dir, int path) {
  if (path < 0) return;
  int from = dir == kCwd ? AT_FDCWD : static_cast<int>(a[dir]);
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the kernel's own form.
  Check("syscall", from, reinterpret_cast<const char*>(a[path]));
}

}  // namespace

extern "C" long syscall(long number, ...) {
  va_list arguments;
  va_start(arguments, number);
  long a[6];
  for (long& argument : a) argument = va_arg(arguments, long);
  va_end(arguments);
  for (const PathArguments& call : kCallsWithPaths) {
    if (call.number != number) continue;
    CheckArgument(a, call.dir, call.path);
    CheckArgument(a, call.to_dir, call.to);
  }
  static auto real = Next<long (*)(long, ...)>("syscall");
  long result = real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
  if (number == SYS_openat) {
    return Opened(static_cast<int>(result), static_cast<int>(a[2]));
  }
  return result;
}
