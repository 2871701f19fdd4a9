#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/identity.h"
#include "platform/system_calls.h"

#ifndef STATX_ATTR_MOUNT_ROOT
#define STATX_ATTR_MOUNT_ROOT 0x00002000
#endif

namespace {

// Looks at an entry itself, never at what a link or automount would show.
constexpr int kStatFlags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT;
constexpr unsigned kStatMask = STATX_TYPE | STATX_MODE | STATX_INO;
// An entry inside the tree is opened only if it is itself a directory.
constexpr int kEntryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Reaches an entry that is itself a directory without reading it, as one
// without read permission must be reached.
constexpr int kLookFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Opens, for reading, what a descriptor holds.
constexpr int kRelativeFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
constexpr mode_t kOwnerAccess = S_IRWXU;
constexpr int kAllAccess = R_OK | W_OK | X_OK;

// Set once statx has been refused: every look after goes to fstatat. Read
// and set by the threads that read ahead too.
std::atomic<bool> g_statx_refused{false};

// Proofs ask the server, not the client's cache (see ProveFromServer).
std::atomic<bool> g_prove_from_server{false};

// ENOSYS where the kernel has no statx; EPERM where a filter forbids it,
// which statx itself never answers.
bool Refused(int error) { return error == ENOSYS || error == EPERM; }

// fstatat knows no sync flags; the others mean the same to both.
constexpr int kStatxOnlyFlags = AT_STATX_FORCE_SYNC | AT_STATX_DONT_SYNC;

int StatFallback(int dir, const char* name, int flags, struct statx* out) {
  struct stat st;
  if (g_system_calls.fstatat(dir, name, &st, flags & ~kStatxOnlyFlags) != 0) {
    return -1;
  }
  std::memset(out, 0, sizeof *out);
  out->stx_mask = STATX_BASIC_STATS;
  out->stx_mode = static_cast<std::uint16_t>(st.st_mode);
  out->stx_ino = st.st_ino;
  out->stx_nlink = static_cast<std::uint32_t>(st.st_nlink);
  out->stx_dev_major = ::major(st.st_dev);
  out->stx_dev_minor = ::minor(st.st_dev);
  return 0;
}

}  // namespace

int StatAt(int dir, const char* name, int flags, unsigned mask,
           struct statx* out) {
  if (!g_statx_refused) {
    if (g_system_calls.statx(dir, name, flags, mask, out) == 0) return 0;
    if (!Refused(errno)) return -1;
    g_statx_refused = true;
  }
  return StatFallback(dir, name, flags, out);
}

void ProveFromServer(bool served) { g_prove_from_server = served; }

int ProofFlags(int local) {
  return g_prove_from_server ? AT_STATX_FORCE_SYNC : local;
}

bool NameLeadsTo(int parent, const char* name, dev_t device, ino_t inode) {
  struct statx now;
  if (StatAt(parent, name, kStatFlags | ProofFlags(0), kStatMask, &now) != 0) {
    return false;
  }
  if (!S_ISDIR(now.stx_mode) || DeviceOf(now) != device ||
      now.stx_ino != inode) {
    errno = ESTALE;
    return false;
  }
  return true;
}

dev_t DeviceOf(const struct statx& st) {
  return makedev(st.stx_dev_major, st.stx_dev_minor);
}

bool HoldsDirectory(int fd, dev_t device, ino_t inode, int flags,
                    struct statx* now) {
  if (StatAt(fd, "", AT_EMPTY_PATH | flags, STATX_TYPE | STATX_MODE | STATX_INO,
             now) != 0) {
    return false;
  }
  if (!S_ISDIR(now->stx_mode) || DeviceOf(*now) != device ||
      now->stx_ino != inode) {
    errno = ESTALE;
    return false;
  }
  return true;
}

bool IsMountRoot(const struct statx& entry, dev_t device) {
  if ((entry.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
    return (entry.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  }
  return DeviceOf(entry) != device;
}

namespace {

// Closes `fd`, keeping errno as it was; -1.
int CloseKeepingError(int fd) {
  int error = errno;
  g_system_calls.close(fd);
  errno = error;
  return -1;
}

// Gives the directory that `look` holds owner read, write and search
// permission, its other mode bits as they are, unless the program can do
// without (root can, and so can anyone the group or other bits let in).
void GrantOwnerAccessIfNeeded(int look, const struct statx& now) {
  auto mode = static_cast<mode_t>(now.stx_mode & 07777);
  if ((mode & kOwnerAccess) == kOwnerAccess ||
      g_system_calls.faccessat(look, "", kAllAccess,
                               AT_EACCESS | AT_EMPTY_PATH) == 0) {
    return;
  }
  // Should this fail, as for someone else's directory, opening it says so.
  g_system_calls.fchmodat(look, "", mode | kOwnerAccess, AT_EMPTY_PATH);
}

// A descriptor that reaches subdirectory `entry` of `parent` without
// reading it, proved to be the very directory looked at, so that a name
// swapped meanwhile (for a link, or a hard link to a file elsewhere) cannot
// turn what is done through it elsewhere; -1 with errno set otherwise.
// `now` is how the directory is now.
int LookAt(int parent, const WIN32_FIND_DATAA& entry, struct statx* now) {
  int look = g_system_calls.openat(parent, entry.cFileName, kLookFlags);
  if (look < 0) return -1;
  if (HoldsDirectory(look, static_cast<dev_t>(entry.nPosixDevice),
                     static_cast<ino_t>(entry.nPosixInode), ProofFlags(0),
                     now)) {
    return look;
  }
  return CloseKeepingError(look);
}

// Opens for listing subdirectory `entry`, which lacks owner read, write or
// search permission, having given them to it first where they are needed.
int OpenLocked(int parent, const WIN32_FIND_DATAA& entry) {
  struct statx now;
  int look = LookAt(parent, entry, &now);
  if (look < 0) return -1;
  GrantOwnerAccessIfNeeded(look, now);
  int fd = g_system_calls.openat(look, ".", kRelativeFlags);
  int error = errno;
  g_system_calls.close(look);
  errno = error;
  return fd;
}

}  // namespace

Look LookAtEntry(int dir, dev_t device, const char* name, bool listed_as_dir) {
  struct statx st;
  // An entry that cannot be looked at is left to be deleted as a file; that
  // fails for a directory and is reported then.
  if (StatAt(dir, name, kStatFlags, kStatMask, &st) != 0) {
    return {listed_as_dir ? FILE_ATTRIBUTE_REPARSE_POINT : 0, 0, 0, 0};
  }
  if (!S_ISDIR(st.stx_mode)) return {0, 0, 0, 0};
  if (IsMountRoot(st, device)) return {FILE_ATTRIBUTE_REPARSE_POINT, 0, 0, 0};
  return {FILE_ATTRIBUTE_DIRECTORY, st.stx_mode & 07777U, DeviceOf(st),
          static_cast<ino_t>(st.stx_ino)};
}

int OpenSubdirectory(int parent, const WIN32_FIND_DATAA& entry) {
  if ((entry.dwPosixMode & kOwnerAccess) != kOwnerAccess) {
    return OpenLocked(parent, entry);
  }
  // Nearly every directory lets its owner in: no look through O_PATH first.
  int fd = g_system_calls.openat(parent, entry.cFileName, kEntryFlags);
  if (fd < 0) return -1;
  struct statx now;
  auto device = static_cast<dev_t>(entry.nPosixDevice);
  auto inode = static_cast<ino_t>(entry.nPosixInode);
  // Type, device and inode of what is held never change: the kernel's word
  // is enough. But where a server resolves every call by path, what it
  // opened and what it deletes in later are whatever the name leads to on
  // the server, which its own users may have changed, and the client's
  // cache may not know yet: the server is asked.
  if (HoldsDirectory(fd, device, inode, AT_STATX_DONT_SYNC, &now) &&
      (!g_prove_from_server ||
       NameLeadsTo(parent, entry.cFileName, device, inode))) {
    return fd;
  }
  return CloseKeepingError(fd);
}

bool GiveOwnerAccess(int parent, const WIN32_FIND_DATAA& entry) {
  struct statx now;
  int look = LookAt(parent, entry, &now);
  if (look < 0) return false;
  bool changed =
      g_system_calls.fchmodat(look, "", (now.stx_mode & 07777) | kOwnerAccess,
                              AT_EMPTY_PATH) == 0;
  int error = errno;
  g_system_calls.close(look);
  errno = error;
  return changed;
}

void ForgetStatxRefused() { g_statx_refused = false; }
