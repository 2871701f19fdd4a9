#ifndef KESTRIM_PLATFORM_OPEN_AHEAD_H_
#define KESTRIM_PLATFORM_OPEN_AHEAD_H_

// Reading subdirectories ahead of the walk. Where every call is a round trip
// to a server, the walk opens and reads one directory after another, each
// call waiting for the last; so as soon as a directory is read, its
// subdirectories are opened, read and their own subdirectories looked at
// and queued in turn, by a few threads of the program's own, side by side
// and beside the walk. The walk then finds each one open and read when it
// gets there. Reading ahead is only a head start: what failed, proved to
// be another directory than the one looked at, or what the walk does not
// use, is closed, and the walk opens and reads the directory itself as it
// would have. The threads only open, read and look, never change anything,
// and use no descriptor the walk holds but that of a directory they open
// in, which the walk keeps open until they are done with it; what they find
// themselves they open in a duplicate of its parent's descriptor.

#include <cstddef>

#include "platform/find_data.h"
#include "platform/listing.h"

// Has the subdirectories of `listing` that the walk will enter, and that
// have no slot yet, read ahead, while slots and descriptors allow; nothing
// where the file system is not served or the run was interrupted.
void OpenAhead(FindListing* listing);

// The descriptor of subdirectory `entry` of `parent` if it was read ahead,
// waiting for that to end, proved to be the directory looked at, its
// entries read so far put at the start of `buffer`, of `capacity` bytes, as
// `read` bytes, with `at_end` and `error` as the read left them; -1
// otherwise. What was found in it and queued becomes `listing`'s, the
// handle the walk lists it with. Whatever was read ahead in `parent` before
// it, and not taken, is closed.
int TakeOpenedAhead(FindListing* parent, const WIN32_FIND_DATAA& entry,
                    FindListing* listing, char* buffer, std::size_t capacity,
                    std::size_t* read, bool* at_end, int* error);

// Closes everything read ahead in `listing` and not taken, waiting for the
// threads still opening in it, since they use its descriptor.
void DropOpenedAhead(FindListing* listing);

// Descriptors held for reading ahead, now or soon.
int DescriptorsOpenedAhead();

// Forgets every slot, for a walk afresh; only while none is in use.
void ResetOpenAhead();

// Subdirectories read ahead at once, at most.
constexpr unsigned kOpenAheadSlots = 32;

#endif  // KESTRIM_PLATFORM_OPEN_AHEAD_H_
