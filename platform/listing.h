#ifndef KESTRIM_PLATFORM_LISTING_H_
#define KESTRIM_PLATFORM_LISTING_H_

// The inside of a directory handle, shared by the parts of the file layer.

#include <sys/types.h>

#include <cstddef>

#include "platform/find_data.h"

struct FindListing {
  char* buffer;  // unread entries, in the layer's arena
  std::size_t capacity;
  std::size_t filled;
  std::size_t next;
  // Bytes at the start of `buffer` holding subdirectories set aside from
  // reads before, delivered once every other entry has been: each
  // directory's files come before its subdirectories, so that a file's line
  // never lands under a subdirectory's.
  std::size_t kept;
  // Every entry but the subdirectories set aside has been delivered; they
  // are delivered now.
  bool directories_pass;
  // What the directory is, so that reaching it again can be checked.
  dev_t device;
  ino_t inode;
  // Where its listing goes on once its descriptor, let go, is had again.
  off_t resume;
  // Entries of this directory whose deletion or removal has started and not
  // finished.
  long outstanding;
  // Of those, file deletions the kernel has, and those waiting for their
  // turn (see StartDeleteFileA).
  long in_kernel;
  long held;
  // Entries read and not yet delivered that were looked at and found to be
  // directories to enter.
  long directories_ahead;
  // Where the search for subdirectories to open ahead goes on in `buffer`,
  // and opens ahead relative to this directory still running.
  std::size_t ahead;
  int opening_ahead;
  // Bytes at the start of `buffer` read ahead, their looks made, not yet
  // taken in by a read of the listing's own.
  std::size_t read_ahead;
  FindListing* parent;
  // -1 while let go to spare descriptors, or once reaching the directory
  // again failed.
  int fd;
  // A read failed after entries still to be delivered; the next read fails
  // with it.
  int read_error;
  // The error that made the descriptor, once let go, impossible to have
  // again; its listing then fails with it.
  int lost;
  bool reading;  // between FindFirstFileA and FindClose
  bool at_end;   // the last read found no more entries
  // Its descriptor was let go before its end where positions do not survive
  // deletions: it is read again from the start, and never let go again
  // before its end.
  bool rewound;
  // The descriptor is not ours to close: the kernel closed it, or an
  // operation that may still use it could not be waited for, and its number
  // must not come to mean another directory.
  bool pinned;
  // Set by RemoveDirectoryWhenEmptyA: remove this directory, `name` inside
  // `parent`, once `outstanding` reaches 0.
  bool remove_when_empty;
  char name[kMaxNameSize];
};

// Sizes the pool of handles, and the descriptors it may hold, afresh at its
// next use; only while no handle is taken.
void ForgetHandles();

#endif  // KESTRIM_PLATFORM_LISTING_H_
