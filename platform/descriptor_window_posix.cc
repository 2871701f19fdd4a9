#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "platform/descriptor_window.h"
#include "platform/identity.h"
#include "platform/listing_reader.h"
#include "platform/system_calls.h"
#include "platform/upcalls.h"

namespace {

// Directories open at once: those being read, and those whose deletions are
// still running. Fewer when the descriptor limit is lower.
constexpr int kMaxHandles = 2048;
// Descriptors left at first for everything else: the standard streams, the
// ring, what the program inherited. The first EMFILE tells better.
constexpr int kSpareDescriptors = 16;
// Kept free besides: for a listing about to open, for the look at a locked
// directory before that, and for reaching a directory again on the way back.
constexpr int kReserveDescriptors = 3;
// Opens, for reading, a descriptor's parent ("..").
constexpr int kParentFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
// A listing the walk is below may have let its descriptor go and still hold
// its place in the pool.
constexpr int kPoolSize = kMaxHandles + kMaxListings;

struct DescriptorWindow {
  FindListing handles[kPoolSize];
  FindListing* free[kPoolSize];
  int free_count = -1;  // -1 until the pool is first used
  int released = 0;     // handles whose descriptor was let go
  int budget = kMaxHandles;
};

DescriptorWindow g_window;

// Fills the pool and sizes the budget to the descriptor limit in force.
void SetUpHandles() {
  for (int i = 0; i < kPoolSize; ++i) g_window.free[i] = &g_window.handles[i];
  g_window.free_count = kPoolSize;
  g_window.released = 0;
  g_window.budget = kMaxHandles;
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
      limit.rlim_cur < rlim_t{kMaxHandles + kSpareDescriptors}) {
    g_window.budget = static_cast<int>(limit.rlim_cur) - kSpareDescriptors;
  }
}

// Descriptors held by handles now, and by opens ahead.
int DescriptorsHeld() {
  return kPoolSize - g_window.free_count - g_window.released +
         g_upcalls.descriptors_read_ahead();
}

// True when `listing`'s descriptor may be let go: nothing running uses it,
// and its listing can go on once it is had again. One read to its end reads
// nothing more; another reads on from where it stopped only where positions
// survive deletions, and elsewhere from the start, which it may do once, so
// that a subdirectory that stays cannot bring the walk back to it forever.
bool MayLetGo(const FindListing* listing) {
  if (listing->fd < 0 || listing->pinned || listing->outstanding != 0 ||
      listing->opening_ahead != 0) {
    return false;
  }
  return listing->at_end || PositionsSurvive() || !listing->rewound;
}

}  // namespace

FindListing* TakeHandle() {
  if (g_window.free_count < 0) SetUpHandles();
  if (g_window.free_count == 0) return nullptr;
  return g_window.free[--g_window.free_count];
}

void GiveBackHandle(FindListing* handle) {
  g_window.free[g_window.free_count++] = handle;
}

void ForgetLetGo() { --g_window.released; }

bool CloseListing(FindListing* handle) {
  bool closed = true;
  if (handle->fd < 0) {
    ForgetLetGo();
  } else if (!handle->pinned) {
    closed = g_system_calls.close(handle->fd) == 0 || Fail(errno);
  }
  GiveBackHandle(handle);
  return closed;
}

bool ShortOfDescriptors() {
  return g_window.free_count >= 0 &&
         DescriptorsHeld() + kReserveDescriptors > g_window.budget;
}

bool ShortOfDescriptorsFor(int count) {
  if (g_window.free_count < 0) SetUpHandles();
  return DescriptorsHeld() + kReserveDescriptors + count > g_window.budget;
}

bool ReleaseAncestor() {
  // The target's own listing is kept, so that the walk always holds the
  // directory it was asked to empty.
  for (int i = 1; i + 1 < ReadingDepth(); ++i) {
    FindListing* listing = ReadingAt(i);
    if (!MayLetGo(listing)) continue;
    off_t position = 0;
    if (!listing->at_end && PositionsSurvive()) {
      position = ::lseek(listing->fd, 0, SEEK_CUR);
      if (position < 0) continue;
    }
    // Read again from the start, it delivers what stays once more: what
    // failed is reported again, and nothing is skipped.
    if (!listing->at_end && !PositionsSurvive()) listing->rewound = true;
    g_system_calls.close(listing->fd);
    listing->fd = -1;
    listing->resume = position;
    ++g_window.released;
    return true;
  }
  return false;
}

bool MakeRoomForDescriptor() {
  // This is as many as the process may have.
  g_window.budget = DescriptorsHeld();
  return ReleaseAncestor() || g_upcalls.wait_for_running();
}

void ReachAgain(FindListing* directory, const FindListing* child) {
  if (directory->fd >= 0 || directory->lost != 0) return;
  // Directories whose deletions are still running hold descriptors too.
  while (ShortOfDescriptors() &&
         (ReleaseAncestor() || g_upcalls.wait_for_running())) {
  }
  int fd = OpenLettingGo(
      [&] { return g_system_calls.openat(child->fd, "..", kParentFlags); });
  if (fd < 0) {
    directory->lost = errno;
    return;
  }
  struct statx now;
  if (!HoldsDirectory(fd, directory->device, directory->inode, ProofFlags(0),
                      &now)) {
    directory->lost = errno;
  } else if (!directory->at_end &&
             ::lseek(fd, directory->resume, SEEK_SET) != directory->resume) {
    directory->lost = ESTALE;
  } else {
    directory->fd = fd;
    --g_window.released;
    return;
  }
  g_system_calls.close(fd);
}

void ForgetHandles() { g_window.free_count = -1; }
