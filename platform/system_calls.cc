#include "platform/system_calls.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

// The mode-changing call that can act on an O_PATH descriptor itself;
// older kernels lack it, and /proc's link to the descriptor, which leads to
// exactly what it holds, stands in.
constexpr long kFchmodat2 = 452;

// Makes `call` again while it fails with EINTR. The program catches no
// signal that should stop a call: SIGINT and SIGTERM are noted and the walk
// stops between entries. But the kernel marks the thread as having a signal
// pending whenever the ring must start a worker, and a FUSE or network file
// system then interrupts the call in progress, where a server may answer
// EINTR. None of these calls does harm made twice: an entry deleted by the
// first is missing for the second, which counts as deleted.
template <typename Call>
auto Uninterrupted(Call call) {
  for (;;) {
    auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

int RealOpenat(int dir, const char* name, int flags) {
  return Uninterrupted([&] { return ::openat(dir, name, flags); });
}

ssize_t RealGetdents64(int fd, void* buffer, size_t size) {
  return Uninterrupted([&] { return ::getdents64(fd, buffer, size); });
}

// Made by number: where the kernel has no statx, the C library's own
// stand-in may refuse flags the program uses, and the caller must see
// ENOSYS to look with fstatat instead.
int RealStatx(int dir, const char* name, int flags, unsigned mask,
              struct statx* out) {
  return Uninterrupted([&] {
    return static_cast<int>(::syscall(SYS_statx, dir, name, flags, mask, out));
  });
}

int RealFstatat(int dir, const char* name, struct stat* out, int flags) {
  return Uninterrupted([&] { return ::fstatat(dir, name, out, flags); });
}

int RealFaccessat(int dir, const char* name, int mode, int flags) {
  return Uninterrupted([&] { return ::faccessat(dir, name, mode, flags); });
}

int Fchmodat(int dir, const char* name, mode_t mode, int flags) {
  long result = ::syscall(kFchmodat2, dir, name, mode, flags);
  if (result != -1 || errno != ENOSYS) return static_cast<int>(result);
  if ((flags & AT_EMPTY_PATH) == 0 || name[0] != '\0') {
    return ::fchmodat(dir, name, mode, flags);
  }
  char link[32];
  int length = std::snprintf(link, sizeof link, "/proc/self/fd/%d", dir);
  if (length < 0 || length >= static_cast<int>(sizeof link)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  return ::chmod(link, mode);
}

int RealFchmodat(int dir, const char* name, mode_t mode, int flags) {
  return Uninterrupted([&] { return Fchmodat(dir, name, mode, flags); });
}

int RealUnlinkat(int dir, const char* name, int flags) {
  return Uninterrupted([&] { return ::unlinkat(dir, name, flags); });
}

// Never made again: the descriptor is let go even when close is
// interrupted, and its number may already mean another file.
int RealClose(int fd) { return ::close(fd); }

int RealClockGettime(clockid_t clock, struct timespec* now) {
  return ::clock_gettime(clock, now);
}

int RealRingInit(unsigned entries, struct io_uring* ring, unsigned flags) {
  return ::io_uring_queue_init(entries, ring, flags);
}

// Submitting also takes in the outcomes waiting to be delivered.
int RealRingSubmit(struct io_uring* ring) {
  return ::io_uring_submit_and_get_events(ring);
}

int RealRingWait(struct io_uring* ring, struct io_uring_cqe** outcome) {
  return ::io_uring_wait_cqe(ring, outcome);
}

}  // namespace

const SystemCalls kRealSystemCalls = {
    RealOpenat,       RealGetdents64, RealStatx,      RealFstatat,
    RealFaccessat,    RealFchmodat,   RealUnlinkat,   RealClose,
    RealClockGettime, RealRingInit,   RealRingSubmit, RealRingWait};

SystemCalls g_system_calls = kRealSystemCalls;
