#ifndef KESTRIM_PLATFORM_LISTING_READER_H_
#define KESTRIM_PLATFORM_LISTING_READER_H_

// Reading listings: the directories being read, outermost first, keep their
// unread entries in one stack-like arena; each is read as far as it goes
// before any entry is delivered, put in inode order where that pays, and
// its subdirectories looked at ahead.

#include <sys/types.h>

#include <cstddef>

#include "platform/find_data.h"
#include "platform/identity.h"
#include "platform/listing.h"

// Every level of the walk adds at least "/x" to a path that must fit 2048
// characters, so no walk reads more listings at once than this.
constexpr int kMaxListings = 1024;

// Chooses how listings on the target's file system, of statfs type `type`,
// are read; the walk never leaves that file system.
void SetReadOrder(long type);

// True when that file system keeps a directory's read position valid while
// entries before it are deleted, so that a listing let go reads on from
// where it stopped.
bool PositionsSurvive();

// Where the next listing's entries go, and how much it may read at once;
// false when there is no room.
bool FindRoomToRead(char** buffer, std::size_t* capacity);

// Puts `listing`, its buffer given by FindRoomToRead, on top of those read.
void StartReading(FindListing* listing);

// Ends the reading of `listing`; returns the listing read below it that
// the walk goes back to, or nullptr.
FindListing* StopReading(FindListing* listing);

// The listings being read, outermost first: how many, and the `i`th.
int ReadingDepth();
FindListing* ReadingAt(int i);

// Delivers the next entry of `listing`; false at the end (GetLastError:
// ERROR_NO_MORE_FILES) or on a read error.
bool ReadNextEntry(FindListing* listing, WIN32_FIND_DATAA* entry);

// True while the walk has more to do than deleting the entries of
// `listing` delivered so far: subdirectories of it still to enter, more of
// it to read, or entries still to deliver in a listing it is below.
bool WalkHasMoreThan(const FindListing* listing);

// What reading a directory on found.
struct ReadResult {
  std::size_t filled;  // bytes of records in the buffer
  bool at_end;         // the directory has no more entries
  int error;           // a read failed after them
};

// Reads the records of directory `fd` into `buffer`, after the `filled`
// bytes already there, until `capacity` leaves no room for another read or
// the directory ends; between reads, has deletions kept going if
// `keep_going`. Safe on any thread when `keep_going` is false.
ReadResult ReadEntries(int fd, char* buffer, std::size_t filled,
                       std::size_t capacity, bool keep_going);

// Looks at every entry that may be a directory among the `filled` bytes of
// records in `buffer`, read from directory `fd` of `device`, and keeps what
// each look found in its record, as a listing's own read does. Safe on any
// thread.
void LookAtEntries(int fd, dev_t device, char* buffer, std::size_t filled);

// Delivers, as `entry`, the next subdirectory to enter that may be opened
// without changing its mode among the `filled` bytes of records in `buffer`
// that a listing's read looked at, from `*at` on, and moves `*at` past it;
// false when there is none. Safe on any thread.
bool NextDirectoryIn(const char* buffer, std::size_t filled, std::size_t* at,
                     WIN32_FIND_DATAA* entry);

// Delivers, as `entry`, the next subdirectory of `listing` that the walk
// will enter and may open without changing its mode, after any delivered
// so far and any this delivered before; false when there is none in what
// was read.
bool NextDirectoryAhead(FindListing* listing, WIN32_FIND_DATAA* entry);

// Fills `entry` with `name` and what `look` found; false when the name is
// longer than an entry holds.
bool DeliverEntry(const char* name, const Look& look, WIN32_FIND_DATAA* entry);

#endif  // KESTRIM_PLATFORM_LISTING_READER_H_
