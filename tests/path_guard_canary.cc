// A program for the path guard's own test, built with the shipped program's
// hardening, so that its calls reach the C library by the names the
// program's do. It opens a directory one of the ways a program can, then
// makes one call that resolves a path from the working directory or the
// root:
//   path_guard_canary OPEN CALL DIR
// DIR holds target/, with target/file, target/dir/ and target/link (to
// file) in it; the canary works from DIR and opens target. It exits 0 when
// the call succeeds and 1 when anything fails; under the guard the call
// ends it with 97. `path_guard_canary opens` and `path_guard_canary calls`
// list the names OPEN and CALL take.

#include <dirent.h>
#include <fcntl.h>
#include <fts.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// The build asks for fortification here exactly where it fortifies the
// shipped program; without it this test would not see the names the
// shipped program calls.
#if defined(KESTRIM_FORTIFIED) && \
    (!defined(__USE_FORTIFY_LEVEL) || __USE_FORTIFY_LEVEL < 2)
#error "built to be fortified, but the C library's checks are off"
#endif

// The checked opens and the old stat names, which not every compiler's
// headers declare.
extern "C" {
int __open_2(const char* path, int flags);
int __open64_2(const char* path, int flags);
int __openat_2(int dir, const char* path, int flags);
int __openat64_2(int dir, const char* path, int flags);
int __xstat(int version, const char* path, struct stat* out);
int __lxstat(int version, const char* path, struct stat* out);
int __fxstatat(int version, int dir, const char* path, struct stat* out,
               int flags);
}

namespace {

// The structure version the old stat names take on this machine.
constexpr int kStatVersion = 1;

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// `value` as the compiler cannot know it, as in the shipped program, whose
// opens take their flags from a caller: fortified, an open with such flags,
// or a read into a buffer of such a size, goes to a checked name.
template <typename Value>
Value Unknown(Value value) {
  volatile Value hidden = value;
  return hidden;
}

// What a call returns: a descriptor or count, or -1 on failure.
int Made(const void* result) { return result != nullptr ? 0 : -1; }

// The path of `name` from the root.
std::string g_dir;
std::string From(const char* name) { return g_dir + "/target/" + name; }

// The target, once open.
int g_target = -1;

struct Way {
  const char* name;
  int (*open)(const char* path);
};

const Way kOpens[] = {
    {"openat-variable-flags",
     [](const char* p) {
       return ::openat(AT_FDCWD, p, Unknown(kDirectoryFlags));
     }},
    {"open-variable-flags",
     [](const char* p) { return ::open(p, Unknown(kDirectoryFlags)); }},
    {"open", [](const char* p) { return ::open(p, kDirectoryFlags); }},
    {"open64", [](const char* p) { return ::open64(p, kDirectoryFlags); }},
    {"openat",
     [](const char* p) { return ::openat(AT_FDCWD, p, kDirectoryFlags); }},
    {"openat64",
     [](const char* p) { return ::openat64(AT_FDCWD, p, kDirectoryFlags); }},
    {"__open_2", [](const char* p) { return __open_2(p, kDirectoryFlags); }},
    {"__open64_2",
     [](const char* p) { return __open64_2(p, kDirectoryFlags); }},
    {"__openat_2",
     [](const char* p) { return __openat_2(AT_FDCWD, p, kDirectoryFlags); }},
    {"__openat64_2",
     [](const char* p) { return __openat64_2(AT_FDCWD, p, kDirectoryFlags); }},
    {"opendir",
     [](const char* p) {
       DIR* directory = ::opendir(p);
       return directory != nullptr ? ::dirfd(directory) : -1;
     }},
};

int Visit(const char* /*path*/, const struct stat* /*st*/, int /*kind*/,
          struct FTW* /*where*/) {
  return 0;
}

struct Call {
  const char* name;
  int (*make)();
};

struct stat g_st;
struct statx g_stx;
struct statfs g_fs;
char g_buffer[PATH_MAX];

// Each call names an entry of the target from the working directory (DIR)
// or from the root.
const Call kCalls[] = {
    {"open", [] { return ::open(From("file").c_str(), O_RDONLY); }},
    {"open relative", [] { return ::open("target/file", O_RDONLY); }},
    {"open64", [] { return ::open64("target/file", O_RDONLY); }},
    {"openat", [] { return ::openat(AT_FDCWD, "target/file", O_RDONLY); }},
    {"openat64",
     [] { return ::openat64(AT_FDCWD, From("file").c_str(), O_RDONLY); }},
    {"openat-variable-flags",
     [] { return ::openat(AT_FDCWD, "target/file", Unknown(O_RDONLY)); }},
    {"__open_2", [] { return __open_2(From("file").c_str(), O_RDONLY); }},
    {"__open64_2", [] { return __open64_2("target/file", O_RDONLY); }},
    {"__openat_2",
     [] { return __openat_2(AT_FDCWD, "target/file", O_RDONLY); }},
    {"__openat64_2",
     [] { return __openat64_2(AT_FDCWD, From("file").c_str(), O_RDONLY); }},
    {"creat", [] { return ::creat("target/new", 0600); }},
    {"fopen", [] { return Made(std::fopen("target/file", "r")); }},
    {"fopen64", [] { return Made(::fopen64(From("file").c_str(), "r")); }},
    {"freopen", [] { return Made(std::freopen("target/file", "r", stdin)); }},
    {"opendir", [] { return Made(::opendir("target/dir")); }},
    {"scandir",
     [] {
       struct dirent** list = nullptr;
       return ::scandir(From("dir").c_str(), &list, nullptr, nullptr);
     }},
    {"nftw", [] { return ::nftw("target/dir", Visit, 4, FTW_PHYS); }},
    {"fts_open",
     [] {
       char dir[] = "target/dir";
       char* paths[] = {dir, nullptr};
       return Made(::fts_open(paths, FTS_PHYSICAL, nullptr));
     }},
    {"stat", [] { return ::stat(From("file").c_str(), &g_st); }},
    {"lstat", [] { return ::lstat("target/link", &g_st); }},
    {"fstatat", [] { return ::fstatat(AT_FDCWD, "target/file", &g_st, 0); }},
    {"statx",
     [] {
       return ::statx(AT_FDCWD, From("file").c_str(), 0, STATX_BASIC_STATS,
                      &g_stx);
     }},
    {"syscall statx",
     [] {
       return static_cast<int>(::syscall(SYS_statx, AT_FDCWD, "target/file", 0,
                                         STATX_TYPE, &g_stx));
     }},
    {"__xstat", [] { return __xstat(kStatVersion, "target/file", &g_st); }},
    {"__lxstat",
     [] { return __lxstat(kStatVersion, From("link").c_str(), &g_st); }},
    {"__fxstatat",
     [] {
       return __fxstatat(kStatVersion, AT_FDCWD, "target/file", &g_st, 0);
     }},
    {"statfs", [] { return ::statfs("target/dir", &g_fs); }},
    {"access", [] { return ::access(From("file").c_str(), R_OK); }},
    {"faccessat", [] { return ::faccessat(AT_FDCWD, "target/file", R_OK, 0); }},
    {"readlink",
     [] {
       return static_cast<int>(
           ::readlink("target/link", g_buffer, Unknown(sizeof g_buffer)));
     }},
    {"readlinkat",
     [] {
       return static_cast<int>(::readlinkat(
           AT_FDCWD, From("link").c_str(), g_buffer, Unknown(sizeof g_buffer)));
     }},
    {"realpath", [] { return Made(::realpath("target/file", g_buffer)); }},
    {"listxattr",
     [] {
       return static_cast<int>(
           ::listxattr("target/file", g_buffer, sizeof g_buffer));
     }},
    {"chmod", [] { return ::chmod(From("file").c_str(), 0644); }},
    {"fchmodat", [] { return ::fchmodat(AT_FDCWD, "target/file", 0644, 0); }},
    {"chown", [] { return ::chown("target/file", ::getuid(), ::getgid()); }},
    {"fchownat",
     [] {
       return ::fchownat(AT_FDCWD, From("file").c_str(), ::getuid(), ::getgid(),
                         0);
     }},
    {"utimensat",
     [] { return ::utimensat(AT_FDCWD, "target/file", nullptr, 0); }},
    {"truncate", [] { return ::truncate(From("file").c_str(), 0); }},
    {"unlink", [] { return ::unlink(From("file").c_str()); }},
    {"unlinkat", [] { return ::unlinkat(AT_FDCWD, "target/file", 0); }},
    {"syscall unlinkat",
     [] {
       return static_cast<int>(
           ::syscall(SYS_unlinkat, AT_FDCWD, From("file").c_str(), 0));
     }},
    {"rmdir", [] { return ::rmdir("target/dir"); }},
    {"remove", [] { return std::remove(From("file").c_str()); }},
    {"rename", [] { return std::rename("target/file", "target/moved"); }},
    // The first path is held; only where it goes is not.
    {"renameat to",
     [] { return ::renameat(g_target, "file", AT_FDCWD, "target/moved"); }},
    {"renameat2",
     [] {
       return ::renameat2(AT_FDCWD, From("file").c_str(), g_target, "moved",
                          RENAME_NOREPLACE);
     }},
    {"mkdir", [] { return ::mkdir("target/new", 0700); }},
    {"mkdirat", [] { return ::mkdirat(AT_FDCWD, From("new").c_str(), 0700); }},
    {"mknodat",
     [] { return ::mknodat(AT_FDCWD, "target/new", S_IFIFO | 0600, 0); }},
    {"mkfifo", [] { return ::mkfifo(From("new").c_str(), 0600); }},
    {"link", [] { return ::link("target/file", "target/new"); }},
    {"linkat to",
     [] { return ::linkat(g_target, "file", AT_FDCWD, "target/new", 0); }},
    {"symlink", [] { return ::symlink("file", From("new").c_str()); }},
    {"symlinkat", [] { return ::symlinkat("file", AT_FDCWD, "target/new"); }},
    {"name_to_handle_at",
     [] {
       alignas(struct file_handle) unsigned char
           room[sizeof(struct file_handle) + MAX_HANDLE_SZ] = {};
       auto* handle = reinterpret_cast<struct file_handle*>(room);
       handle->handle_bytes = MAX_HANDLE_SZ;
       int mount_id = 0;
       return ::name_to_handle_at(AT_FDCWD, "target/file", handle, &mount_id,
                                  0);
     }},
    {"mkstemp",
     [] {
       std::string path = From("newXXXXXX");
       return ::mkstemp(path.data());
     }},
    {"chdir", [] { return ::chdir("target/dir"); }},
};

template <typename Entry, std::size_t size>
const Entry* Find(const Entry (&table)[size], const char* name) {
  for (const Entry& entry : table) {
    if (std::strcmp(entry.name, name) == 0) return &entry;
  }
  return nullptr;
}

template <typename Entry, std::size_t size>
int List(const Entry (&table)[size]) {
  for (const Entry& entry : table) std::printf("%s\n", entry.name);
  return 0;
}

int Fail(const char* what) {
  std::fprintf(stderr, "path_guard_canary: %s: %s\n", what,
               std::strerror(errno));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "opens") == 0) return List(kOpens);
  if (argc == 2 && std::strcmp(argv[1], "calls") == 0) return List(kCalls);
  const Way* way = argc == 4 ? Find(kOpens, argv[1]) : nullptr;
  const Call* call = argc == 4 ? Find(kCalls, argv[2]) : nullptr;
  if (way == nullptr || call == nullptr) {
    std::fprintf(stderr, "usage: path_guard_canary OPEN CALL DIR\n");
    return 1;
  }
  g_dir = argv[3];
  if (::chdir(g_dir.c_str()) != 0) return Fail(argv[3]);
  g_target = way->open("target");
  if (g_target < 0) return Fail(way->name);
  if (call->make() < 0) return Fail(call->name);
  return 0;
}
