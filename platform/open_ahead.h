#ifndef KESTRIM_PLATFORM_OPEN_AHEAD_H_
#define KESTRIM_PLATFORM_OPEN_AHEAD_H_

// Opening subdirectories ahead of the walk. Where every call is a round trip
// to a server, the walk opens one directory after another, each open
// waiting for the last; so once it enters a directory's first subdirectory,
// the opens of the next few are handed to the kernel's workers, where they
// run side by side and beside the walk. The walk then finds each one open
// when it gets there, and still proves it the directory it looked at. An
// open ahead is only a head start: one that failed, or that the walk does
// not use, is closed, and the walk opens the directory itself as it would
// have.

#include "platform/file_api.h"
#include "platform/listing.h"

// Hands to the kernel the opens of the next subdirectories of `listing`
// that the walk will enter, while slots and descriptors allow; nothing
// where the file system is not served or nothing can be queued.
void OpenAhead(FindListing* listing);

// The descriptor of subdirectory `entry` of `parent` if it was opened ahead,
// waiting for that open to end, and proved to be the directory looked at;
// -1 otherwise. Whatever was opened ahead in `parent` before it, and not
// taken, is closed.
int TakeOpenedAhead(FindListing* parent, const WIN32_FIND_DATAA& entry);

// Closes everything opened ahead in `listing` and not taken, waiting for
// opens still running, since they use its descriptor.
void DropOpenedAhead(FindListing* listing);

// Descriptors held by opens ahead, running or done, not yet taken.
int DescriptorsOpenedAhead();

// For the ring: takes in the end of the open in slot `slot`, a descriptor
// or -errno.
void FinishOpenAhead(unsigned slot, int result);

// For the ring: every open still running is given up, its outcome never to
// be known; its directory's descriptor is never closed, as the kernel may
// still use it.
void ForgetOpensAhead();

// For the ring: opens handed to it and not yet ended.
bool OpensAheadRunning();

// Forgets every slot, for a walk afresh.
void ResetOpenAhead();

// The ring's side (delete queue): hands an openat of `name` relative to
// `dir` with `flags` to the kernel, numbered `slot`, submitting it at once;
// false, queuing nothing, when the ring cannot take it.
bool QueueOpenA(int dir, const char* name, int flags, unsigned slot);

// The ring's side: waits for one outcome from the kernel and takes in what
// has ended; false when the ring broke.
bool WaitForRingA();

// Slots for opens ahead.
constexpr unsigned kOpenAheadSlots = 8;

#endif  // KESTRIM_PLATFORM_OPEN_AHEAD_H_
