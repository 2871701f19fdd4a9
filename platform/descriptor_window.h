#ifndef KESTRIM_PLATFORM_DESCRIPTOR_WINDOW_H_
#define KESTRIM_PLATFORM_DESCRIPTOR_WINDOW_H_

// The descriptor window: every open directory is a handle from one pool,
// and while the process is short of descriptors, directories the walk is
// below let theirs go and have them again, proved the same, on the way
// back, so that any tree whose paths fit is emptied with a few to spare.

#include <cerrno>

#include "platform/listing.h"

// A handle from the pool; nullptr when none is free.
FindListing* TakeHandle();

// Returns `handle` to the pool; its descriptor, if any, is closed already.
void GiveBackHandle(FindListing* handle);

// A handle whose descriptor was let go is given back without one.
void ForgetLetGo();

// Closes the descriptor of `handle`, one the walk opened for a
// subdirectory, unless it is pinned (the kernel's to close, or an
// operation may still use it) or was let go, and returns the handle to the
// pool; false, with GetLastError set, when closing failed.
bool CloseListing(FindListing* handle);

// True while so few descriptors are left that the walk should let some go
// before it opens another.
bool ShortOfDescriptors();

// True when the process could not open `count` more descriptors and still
// keep the ones the walk needs in reserve.
bool ShortOfDescriptorsFor(int count);

// Lets go of the descriptor of the outermost listing the walk is below that
// may let it go; false when there is none.
bool ReleaseAncestor();

// Makes room for one more descriptor after the process had none to give:
// notes the limit, and lets an ancestor's go or waits for running work;
// false when nothing can be freed.
bool MakeRoomForDescriptor();

// Has the descriptor of `directory`, let go, again, through `child`'s "..":
// only the directory it was, read on from where it can go on. Otherwise its
// listing is lost, and its next read fails.
void ReachAgain(FindListing* directory, const FindListing* child);

inline bool OutOfDescriptors(int error) {
  return error == EMFILE || error == ENFILE;
}

// Runs `open` until it has a descriptor, letting go of ancestors', or
// waiting for running deletions, whose directories hold some, while the
// process has none to spare; -1 with errno set when it cannot.
template <typename Open>
int OpenLettingGo(Open open) {
  for (;;) {
    int fd = open();
    if (fd >= 0 || !OutOfDescriptors(errno)) return fd;
    if (!MakeRoomForDescriptor()) {
      errno = EMFILE;
      return -1;
    }
  }
}

#endif  // KESTRIM_PLATFORM_DESCRIPTOR_WINDOW_H_
