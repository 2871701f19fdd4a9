// A file system that passes every request through to a local directory and
// answers it only after a fixed delay, standing in for a file server across
// a network: there every metadata call is a round trip, and a program that
// keeps many in flight waits for them side by side instead of one by one.
//
//   slowfs [--delay-ms=MS] [--timeout=S] [--interruptible] [--no-types]
//          SOURCE MOUNTPOINT [FUSE options]
//
// MS (0 by default, fractional allowed: 0.2 is a fast local network) is
// slept in every request but forget, on the server's own threads, up to 64
// at once (-o max_threads=N to change). Entries and attributes are cached
// by the kernel for S seconds (1 by default), as a network client caches
// them; anything changed in SOURCE behind the mount's back may be seen late
// for that long, so the benchmark makes its trees before mounting. Mounted
// with allow_other and default_permissions, so that root and other users
// can use it and the kernel checks permissions against the modes in SOURCE.
// Goes into the background once mounted unless -f; `umount MOUNTPOINT`
// ends it. Passes through what listing, deleting, making trees and moving
// entries about need, special files included; hard links and extended
// attributes are refused.
// With --interruptible a request whose caller was interrupted while it was
// served is answered EINTR, as a server that honours interrupts may do.
// With --no-types listings give no entry types, as some servers' do, so
// that a client must look at an entry to learn what it is.

#define FUSE_USE_VERSION 314

#include <dirent.h>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// A file or directory the kernel knows by number: an O_PATH descriptor of
// it in SOURCE, so that renames there do not lose it.
struct Inode {
  int fd;
  std::pair<dev_t, ino_t> key;
  std::uint64_t lookups;  // the kernel's references; forgotten at zero
};

struct Directory {
  DIR* dir;
  off_t offset;   // where the next readdir is expected to start
  dirent* entry;  // read but not yet handed over, for want of room
};

std::chrono::nanoseconds g_delay{0};
double g_timeout = 1.0;
Inode g_root{-1, {}, 0};
std::mutex g_mutex;  // guards g_inodes and every Inode's lookups
std::map<std::pair<dev_t, ino_t>, Inode*> g_inodes;

// With --interruptible, a request whose caller was interrupted meanwhile is
// answered EINTR, as a server that honours interrupts may answer it.
bool g_interruptible = false;

// With --no-types, listings say nothing of what an entry is.
bool g_no_types = false;

// The round trip to the server.
void Travel() {
  if (g_delay.count() > 0) std::this_thread::sleep_for(g_delay);
}

// The round trip for a request that may be interrupted; true, after it has
// been answered, when it was.
bool TravelOrInterrupt(fuse_req_t req) {
  Travel();
  if (!g_interruptible || fuse_req_interrupted(req) == 0) return false;
  fuse_reply_err(req, EINTR);
  return true;
}

Inode* Get(fuse_ino_t ino) {
  return ino == FUSE_ROOT_ID ? &g_root : reinterpret_cast<Inode*>(ino);
}

int FdOf(const fuse_file_info* fi) { return static_cast<int>(fi->fh); }

// Paths through /proc reopen an O_PATH descriptor, or change what it names,
// where no call takes the descriptor itself.
std::string ProcPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

int Stat(int fd, struct stat* st) {
  return ::fstatat(fd, "", st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) == 0
             ? 0
             : errno;
}

// Takes `fd`. A known inode whose links are all gone is not reused: its
// number may already belong to a new file.
Inode* Remember(int fd, const struct stat& st) {
  std::pair<dev_t, ino_t> key{st.st_dev, st.st_ino};
  std::lock_guard<std::mutex> lock(g_mutex);
  auto found = g_inodes.find(key);
  struct stat known;
  if (found != g_inodes.end() && Stat(found->second->fd, &known) == 0 &&
      known.st_nlink > 0) {
    ++found->second->lookups;
    ::close(fd);
    return found->second;
  }
  auto* inode = new Inode{fd, key, 1};
  g_inodes[key] = inode;
  return inode;
}

int Resolve(fuse_ino_t parent, const char* name, fuse_entry_param* entry) {
  int fd = ::openat(Get(parent)->fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  *entry = {};
  int error = Stat(fd, &entry->attr);
  if (error != 0) {
    ::close(fd);
    return error;
  }
  entry->ino = reinterpret_cast<fuse_ino_t>(Remember(fd, entry->attr));
  entry->attr_timeout = g_timeout;
  entry->entry_timeout = g_timeout;
  return 0;
}

// Replies with the entry `name` in `parent`, or, when the call that was to
// make it failed (`result` not 0), with that call's error.
void ReplyEntry(fuse_req_t req, int result, fuse_ino_t parent,
                const char* name) {
  fuse_entry_param entry;
  int error = result == 0 ? Resolve(parent, name, &entry) : errno;
  if (error != 0) {
    fuse_reply_err(req, error);
  } else {
    fuse_reply_entry(req, &entry);
  }
}

void ReplyResult(fuse_req_t req, int result) {
  fuse_reply_err(req, result == 0 ? 0 : errno);
}

void Init(void* /*userdata*/, fuse_conn_info* conn) {
  // A network client sends lookups in one directory side by side.
  if ((conn->capable & FUSE_CAP_PARALLEL_DIROPS) != 0) {
    conn->want |= FUSE_CAP_PARALLEL_DIROPS;
  }
}

void Lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  if (TravelOrInterrupt(req)) return;
  ReplyEntry(req, 0, parent, name);
}

void Forget(fuse_ino_t ino, std::uint64_t count) {
  Inode* inode = Get(ino);
  if (inode == &g_root) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  inode->lookups -= count;
  if (inode->lookups > 0) return;
  auto found = g_inodes.find(inode->key);
  if (found != g_inodes.end() && found->second == inode) g_inodes.erase(found);
  ::close(inode->fd);
  delete inode;
}

// No delay: the kernel sends forgets on its own, not for a caller.
void ForgetOne(fuse_req_t req, fuse_ino_t ino, std::uint64_t count) {
  Forget(ino, count);
  fuse_reply_none(req);
}

void ForgetMany(fuse_req_t req, std::size_t count, fuse_forget_data* list) {
  for (std::size_t i = 0; i < count; ++i) Forget(list[i].ino, list[i].nlookup);
  fuse_reply_none(req);
}

void GetAttr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* /*fi*/) {
  if (TravelOrInterrupt(req)) return;
  struct stat st;
  int error = Stat(Get(ino)->fd, &st);
  if (error != 0) {
    fuse_reply_err(req, error);
  } else {
    fuse_reply_attr(req, &st, g_timeout);
  }
}

timespec TimeToSet(int to_set, int given, int now, const timespec& value) {
  if ((to_set & now) != 0) return {0, UTIME_NOW};
  if ((to_set & given) != 0) return value;
  return {0, UTIME_OMIT};
}

// Returns 0 or the error of the first change that failed.
int Change(int fd, const struct stat& attr, int to_set, fuse_file_info* fi) {
  std::string path = ProcPath(fd);
  if ((to_set & FUSE_SET_ATTR_MODE) != 0 &&
      (fi != nullptr ? ::fchmod(FdOf(fi), attr.st_mode)
                     : ::chmod(path.c_str(), attr.st_mode)) != 0) {
    return errno;
  }
  if ((to_set & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) != 0) {
    uid_t uid = (to_set & FUSE_SET_ATTR_UID) != 0 ? attr.st_uid : -1U;
    gid_t gid = (to_set & FUSE_SET_ATTR_GID) != 0 ? attr.st_gid : -1U;
    if (::fchownat(fd, "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0)
      return errno;
  }
  if ((to_set & FUSE_SET_ATTR_SIZE) != 0 &&
      (fi != nullptr ? ::ftruncate(FdOf(fi), attr.st_size)
                     : ::truncate(path.c_str(), attr.st_size)) != 0) {
    return errno;
  }
  if ((to_set & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME)) != 0) {
    timespec times[2] = {TimeToSet(to_set, FUSE_SET_ATTR_ATIME,
                                   FUSE_SET_ATTR_ATIME_NOW, attr.st_atim),
                         TimeToSet(to_set, FUSE_SET_ATTR_MTIME,
                                   FUSE_SET_ATTR_MTIME_NOW, attr.st_mtim)};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return errno;
  }
  return 0;
}

void SetAttr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set,
             fuse_file_info* fi) {
  if (TravelOrInterrupt(req)) return;
  int error = Change(Get(ino)->fd, *attr, to_set, fi);
  if (error != 0) {
    fuse_reply_err(req, error);
    return;
  }
  GetAttr(req, ino, fi);
}

void ReadLink(fuse_req_t req, fuse_ino_t ino) {
  if (TravelOrInterrupt(req)) return;
  char target[PATH_MAX + 1];
  ssize_t n = ::readlinkat(Get(ino)->fd, "", target, PATH_MAX);
  if (n < 0) {
    fuse_reply_err(req, errno);
    return;
  }
  target[n] = '\0';
  fuse_reply_readlink(req, target);
}

void MkDir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  if (TravelOrInterrupt(req)) return;
  ReplyEntry(req, ::mkdirat(Get(parent)->fd, name, mode), parent, name);
}

void Symlink(fuse_req_t req, const char* target, fuse_ino_t parent,
             const char* name) {
  if (TravelOrInterrupt(req)) return;
  ReplyEntry(req, ::symlinkat(target, Get(parent)->fd, name), parent, name);
}

// Fifos, sockets (bind makes one) and device nodes.
void MkNod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
           dev_t rdev) {
  if (TravelOrInterrupt(req)) return;
  ReplyEntry(req, ::mknodat(Get(parent)->fd, name, mode, rdev), parent, name);
}

// The kernel passes renameat2's flags (RENAME_EXCHANGE, RENAME_NOREPLACE).
void Rename(fuse_req_t req, fuse_ino_t parent, const char* name,
            fuse_ino_t new_parent, const char* new_name, unsigned flags) {
  if (TravelOrInterrupt(req)) return;
  ReplyResult(req, ::renameat2(Get(parent)->fd, name, Get(new_parent)->fd,
                               new_name, flags));
}

void Unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  if (TravelOrInterrupt(req)) return;
  ReplyResult(req, ::unlinkat(Get(parent)->fd, name, 0));
}

void RmDir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  if (TravelOrInterrupt(req)) return;
  ReplyResult(req, ::unlinkat(Get(parent)->fd, name, AT_REMOVEDIR));
}

void Open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  if (TravelOrInterrupt(req)) return;
  int fd = ::open(ProcPath(Get(ino)->fd).c_str(),
                  (fi->flags & ~O_NOFOLLOW) | O_CLOEXEC);
  if (fd < 0) {
    fuse_reply_err(req, errno);
    return;
  }
  fi->fh = static_cast<std::uint64_t>(fd);
  fuse_reply_open(req, fi);
}

void Create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
            fuse_file_info* fi) {
  if (TravelOrInterrupt(req)) return;
  int fd = ::openat(Get(parent)->fd, name,
                    (fi->flags | O_CREAT | O_CLOEXEC) & ~O_NOFOLLOW, mode);
  fuse_entry_param entry;
  int error = fd < 0 ? errno : Resolve(parent, name, &entry);
  if (error != 0) {
    if (fd >= 0) ::close(fd);
    fuse_reply_err(req, error);
    return;
  }
  fi->fh = static_cast<std::uint64_t>(fd);
  fuse_reply_create(req, &entry, fi);
}

void Read(fuse_req_t req, fuse_ino_t /*ino*/, std::size_t size, off_t offset,
          fuse_file_info* fi) {
  if (TravelOrInterrupt(req)) return;
  std::vector<char> data(size);
  ssize_t n = ::pread(FdOf(fi), data.data(), size, offset);
  if (n < 0) {
    fuse_reply_err(req, errno);
  } else {
    fuse_reply_buf(req, data.data(), static_cast<std::size_t>(n));
  }
}

void Write(fuse_req_t req, fuse_ino_t /*ino*/, const char* data,
           std::size_t size, off_t offset, fuse_file_info* fi) {
  if (TravelOrInterrupt(req)) return;
  ssize_t n = ::pwrite(FdOf(fi), data, size, offset);
  if (n < 0) {
    fuse_reply_err(req, errno);
  } else {
    fuse_reply_write(req, static_cast<std::size_t>(n));
  }
}

void Release(fuse_req_t req, fuse_ino_t /*ino*/, fuse_file_info* fi) {
  Travel();
  ::close(FdOf(fi));
  fuse_reply_err(req, 0);
}

void OpenDir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  if (TravelOrInterrupt(req)) return;
  int fd = ::openat(Get(ino)->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
  if (dir == nullptr) {
    int error = errno;
    if (fd >= 0) ::close(fd);
    fuse_reply_err(req, error);
    return;
  }
  fi->fh = reinterpret_cast<std::uint64_t>(new Directory{dir, 0, nullptr});
  fuse_reply_open(req, fi);
}

Directory* DirectoryOf(const fuse_file_info* fi) {
  return reinterpret_cast<Directory*>(fi->fh);
}

// Fills `buffer` with entries from `offset` on; returns the bytes used, or
// -errno when the listing failed before any entry.
long List(fuse_req_t req, Directory* d, off_t offset,
          std::vector<char>* buffer) {
  if (offset != d->offset) {
    ::seekdir(d->dir, offset);
    d->entry = nullptr;
    d->offset = offset;
  }
  std::size_t used = 0;
  for (;;) {
    if (d->entry == nullptr) {
      errno = 0;
      d->entry = ::readdir(d->dir);
      if (d->entry == nullptr) {
        return errno != 0 && used == 0 ? -errno : static_cast<long>(used);
      }
    }
    struct stat st = {};
    st.st_ino = d->entry->d_ino;
    st.st_mode = g_no_types ? 0 : static_cast<mode_t>(DTTOIF(d->entry->d_type));
    std::size_t room = buffer->size() - used;
    std::size_t size =
        fuse_add_direntry(req, buffer->data() + used, room, d->entry->d_name,
                          &st, d->entry->d_off);
    if (size > room) return static_cast<long>(used);
    used += size;
    d->offset = d->entry->d_off;
    d->entry = nullptr;
  }
}

void ReadDir(fuse_req_t req, fuse_ino_t /*ino*/, std::size_t size, off_t offset,
             fuse_file_info* fi) {
  if (TravelOrInterrupt(req)) return;
  std::vector<char> buffer(size);
  long used = List(req, DirectoryOf(fi), offset, &buffer);
  if (used < 0) {
    fuse_reply_err(req, static_cast<int>(-used));
  } else {
    fuse_reply_buf(req, buffer.data(), static_cast<std::size_t>(used));
  }
}

void ReleaseDir(fuse_req_t req, fuse_ino_t /*ino*/, fuse_file_info* fi) {
  Travel();
  Directory* d = DirectoryOf(fi);
  ::closedir(d->dir);
  delete d;
  fuse_reply_err(req, 0);
}

fuse_lowlevel_ops Operations() {
  fuse_lowlevel_ops ops = {};
  ops.init = Init;
  ops.lookup = Lookup;
  ops.forget = ForgetOne;
  ops.forget_multi = ForgetMany;
  ops.getattr = GetAttr;
  ops.setattr = SetAttr;
  ops.readlink = ReadLink;
  ops.mkdir = MkDir;
  ops.mknod = MkNod;
  ops.rename = Rename;
  ops.symlink = Symlink;
  ops.unlink = Unlink;
  ops.rmdir = RmDir;
  ops.open = Open;
  ops.create = Create;
  ops.read = Read;
  ops.write = Write;
  ops.release = Release;
  ops.opendir = OpenDir;
  ops.readdir = ReadDir;
  ops.releasedir = ReleaseDir;
  return ops;
}

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: slowfs [--delay-ms=MS] [--timeout=S] [--interruptible] "
               "[--no-types] SOURCE MOUNTPOINT [FUSE options]\n");
  std::exit(2);
}

double Number(const char* text) {
  char* end;
  double value = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(value >= 0)) Usage();
  return value;
}

// Takes our own options and SOURCE out of argv; the rest is for FUSE, after
// defaults that a later -o may override.
std::vector<char*> Parse(int argc, char** argv, const char** source) {
  static char defaults[] =
      "-oallow_other,default_permissions,subtype=slowfs,max_threads=64";
  std::vector<char*> rest = {argv[0], defaults};
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strncmp(arg, "--delay-ms=", 11) == 0) {
      g_delay = std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::duration<double, std::milli>(Number(arg + 11)));
    } else if (std::strncmp(arg, "--timeout=", 10) == 0) {
      g_timeout = Number(arg + 10);
    } else if (std::strcmp(arg, "--interruptible") == 0) {
      g_interruptible = true;
    } else if (std::strcmp(arg, "--no-types") == 0) {
      g_no_types = true;
    } else if (*source == nullptr && arg[0] != '-' &&
               std::strcmp(argv[i - 1], "-o") != 0) {
      *source = arg;
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (*source == nullptr) Usage();
  return rest;
}

int Serve(fuse_session* session, const fuse_cmdline_opts& opts) {
  // The default slack of 50 microseconds would be a quarter of a 0.2 ms
  // delay; threads started from here on inherit this one.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  if (opts.singlethread != 0) return fuse_session_loop(session);
  fuse_loop_config* config = fuse_loop_cfg_create();
  fuse_loop_cfg_set_clone_fd(config, static_cast<unsigned>(opts.clone_fd));
  fuse_loop_cfg_set_max_threads(config, opts.max_threads);
  fuse_loop_cfg_set_idle_threads(config, opts.max_idle_threads);
  int result = fuse_session_loop_mt(session, config);
  fuse_loop_cfg_destroy(config);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const char* source = nullptr;
  std::vector<char*> rest = Parse(argc, argv, &source);
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(rest.size()), rest.data());
  fuse_cmdline_opts opts;
  if (fuse_parse_cmdline(&args, &opts) != 0) return 2;
  if (opts.mountpoint == nullptr) Usage();
  g_root.fd = ::open(source, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (g_root.fd < 0) {
    std::perror(source);
    return 1;
  }
  fuse_lowlevel_ops ops = Operations();
  fuse_session* session = fuse_session_new(&args, &ops, sizeof ops, nullptr);
  if (session == nullptr) return 1;
  int result = 1;
  if (fuse_set_signal_handlers(session) == 0) {
    if (fuse_session_mount(session, opts.mountpoint) == 0) {
      fuse_daemonize(opts.foreground);
      result = Serve(session, opts) == 0 ? 0 : 1;
      fuse_session_unmount(session);
    }
    fuse_remove_signal_handlers(session);
  }
  fuse_session_destroy(session);
  std::free(opts.mountpoint);
  fuse_opt_free_args(&args);
  return result;
}
