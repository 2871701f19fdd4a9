#ifndef KESTRIM_PLATFORM_LISTING_READER_H_
#define KESTRIM_PLATFORM_LISTING_READER_H_

// Reading listings: the directories being read, outermost first, keep their
// unread entries in one stack-like arena; each is read as far as it goes
// before any entry is delivered, put in inode order where that pays, and
// its subdirectories looked at ahead.

#include <cstddef>

#include "platform/file_api.h"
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

// Delivers, as `entry`, the next subdirectory of `listing` that the walk
// will enter and may open without changing its mode, after any delivered
// so far and any this delivered before; false when there is none in what
// was read.
bool NextDirectoryAhead(FindListing* listing, WIN32_FIND_DATAA* entry);

// Fills `entry` with `name` and what `look` found; false when the name is
// longer than an entry holds.
bool DeliverEntry(const char* name, const Look& look, WIN32_FIND_DATAA* entry);

#endif  // KESTRIM_PLATFORM_LISTING_READER_H_
