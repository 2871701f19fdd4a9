#include <fcntl.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>

#include "platform/identity.h"
#include "platform/system_calls.h"

#ifndef STATX_ATTR_MOUNT_ROOT
#define STATX_ATTR_MOUNT_ROOT 0x00002000
#endif

namespace {

// Set once statx has been refused: every look after goes to fstatat.
bool g_statx_refused = false;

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

void ForgetStatxRefused() { g_statx_refused = false; }
